// The firewall and network-list layer on Windows: the Windows Firewall's COM interfaces
// (INetFwPolicy2, INetFwRules, INetFwRule, INetFwProducts, INetFwProduct) and the Network List
// Manager's (INetworkListManager, IEnumNetworkConnections, INetworkConnection, INetwork). Each call
// creates the objects it needs on the calling thread and lets them go before it returns; only a
// rule enumeration lives on, until its cursor goes. Every answer is passed up as the system gives
// it: what a failure or an unreadable property means is decided above this layer.

#include <windows.h>
// After windows.h:
#include <netfw.h>
#include <netlistmgr.h>
#include <oleauto.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstdint>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/win32/system.hpp"
#include "quillmere/platform/firewall_system.hpp"
#include "win32/firewall_com.hpp"

namespace quillmere::platform::firewall {
namespace {

using Microsoft::WRL::ComPtr;

std::string text_of(BSTR text) {
  return text == nullptr ? std::string() : base::win32::utf8({text, ::SysStringLen(text)});
}

// A failed call: the system's message for its code, and the description the failing object left
// in the thread's error object, when it left one.
SystemFailure failure_of(HRESULT hr) {
  std::string message = base::win32::error_text(static_cast<DWORD>(hr));
  ComPtr<IErrorInfo> info;
  if (::GetErrorInfo(0, info.GetAddressOf()) == S_OK && info) {
    BSTR description = nullptr;
    if (SUCCEEDED(info->GetDescription(&description))) {
      const std::string text = text_of(description);
      if (!text.empty() && text != message) message += ": " + text;
    }
    ::SysFreeString(description);
  }
  return {static_cast<std::uint32_t>(hr), std::move(message)};
}

std::unexpected<SystemFailure> failed(HRESULT hr) { return std::unexpected(failure_of(hr)); }

// A BSTR owned for one call; null when the text could not be allocated.
class Bstr {
 public:
  explicit Bstr(std::string_view text) {
    const std::wstring wide = base::win32::wide(text);
    text_ = ::SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  }
  ~Bstr() { ::SysFreeString(text_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;

  BSTR get() const { return text_; }

 private:
  BSTR text_ = nullptr;
};

// A VARIANT cleared when it goes.
struct Variant {
  Variant() { ::VariantInit(&value); }
  ~Variant() { ::VariantClear(&value); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT value;
};

template <class Interface>
SystemResult<ComPtr<Interface>> create(REFCLSID type, DWORD context) {
  ComPtr<Interface> object;
  if (HRESULT hr = ::CoCreateInstance(type, nullptr, context, IID_PPV_ARGS(&object)); FAILED(hr))
    return failed(hr);
  if (!object) return failed(E_POINTER);
  return object;
}

// The object a VARIANT holds, when it answers `Interface`.
template <class Interface>
ComPtr<Interface> object_of(const VARIANT& element) {
  IUnknown* unknown = nullptr;
  if (element.vt == VT_DISPATCH) unknown = element.pdispVal;
  if (element.vt == VT_UNKNOWN) unknown = element.punkVal;
  ComPtr<Interface> object;
  if (unknown != nullptr) unknown->QueryInterface(IID_PPV_ARGS(&object));
  return object;
}

// The IEnumVARIANT behind a collection's get__NewEnum; null when the collection gives no object.
template <class Collection>
SystemResult<ComPtr<IEnumVARIANT>> enumerator_of(Collection& collection) {
  ComPtr<IUnknown> unknown;
  if (HRESULT hr = collection.get__NewEnum(unknown.GetAddressOf()); FAILED(hr)) return failed(hr);
  ComPtr<IEnumVARIANT> enumerator;
  if (!unknown) return enumerator;
  if (HRESULT hr = unknown.As(&enumerator); FAILED(hr)) return failed(hr);
  return enumerator;
}

SystemResult<ComPtr<INetFwPolicy2>> policy() {
  return create<INetFwPolicy2>(__uuidof(NetFwPolicy2), CLSCTX_INPROC_SERVER);
}

SystemResult<ComPtr<INetFwRules>> rule_collection() {
  auto firewall = policy();
  if (!firewall) return std::unexpected(std::move(firewall.error()));
  ComPtr<INetFwRules> rules;
  if (HRESULT hr = (*firewall)->get_Rules(rules.GetAddressOf()); FAILED(hr)) return failed(hr);
  if (!rules) return failed(E_POINTER);
  return rules;
}

// A text property; none when it cannot be read.
template <class Get>
std::optional<std::string> read_text(Get get) {
  BSTR value = nullptr;
  const HRESULT hr = get(&value);
  std::optional<std::string> text;
  if (SUCCEEDED(hr)) text = text_of(value);
  ::SysFreeString(value);
  return text;
}

template <class T, class Get>
std::optional<T> read_value(Get get) {
  T value{};
  if (FAILED(get(&value))) return std::nullopt;
  return value;
}

ProductElement read_product(const VARIANT& element) {
  ProductElement out;
  ComPtr<INetFwProduct> product = object_of<INetFwProduct>(element);
  if (!product) {
    out.is_product = false;
    return out;
  }
  Variant categories;
  if (HRESULT hr = product->get_RuleCategories(&categories.value); FAILED(hr)) {
    out.categories = failed(hr);
  } else {
    out.categories = category_variant(categories.value);
  }
  out.display_name = read_text([&](BSTR* v) { return product->get_DisplayName(v); });
  return out;
}

Guid guid_of(const GUID& id) {
  Guid out{.data1 = static_cast<std::uint32_t>(id.Data1),
           .data2 = id.Data2,
           .data3 = id.Data3,
           .data4 = {}};
  std::copy(std::begin(id.Data4), std::end(id.Data4), out.data4.begin());
  return out;
}

NetworkConnection read_connection(INetworkConnection& connection) {
  NetworkConnection out;
  if (auto id = read_value<GUID>([&](GUID* v) { return connection.GetAdapterId(v); }))
    out.adapter_id = guid_of(*id);
  ComPtr<INetwork> network;
  if (FAILED(connection.GetNetwork(network.GetAddressOf())) || !network) {
    out.has_network = false;
    return out;
  }
  out.name = read_text([&](BSTR* v) { return network->GetName(v); });
  if (auto category =
          read_value<NLM_NETWORK_CATEGORY>([&](auto* v) { return network->GetCategory(v); }))
    out.category = static_cast<std::int32_t>(*category);
  return out;
}

class ComRuleCursor final : public RuleCursor {
 public:
  explicit ComRuleCursor(ComPtr<IEnumVARIANT> enumerator) : enumerator_(std::move(enumerator)) {}

  SystemResult<std::vector<std::optional<RuleProperties>>> next(std::size_t count) override {
    std::vector<VARIANT> slots(count);
    for (auto& slot : slots) ::VariantInit(&slot);
    ULONG fetched = 0;
    const HRESULT hr = enumerator_->Next(static_cast<ULONG>(count), slots.data(), &fetched);
    SystemResult<std::vector<std::optional<RuleProperties>>> batch;
    if (FAILED(hr)) {
      batch = failed(hr);
    } else {
      for (std::size_t i = 0; i < std::min<std::size_t>(fetched, count); ++i) {
        if (ComPtr<INetFwRule> rule = object_of<INetFwRule>(slots[i])) {
          batch->emplace_back(read_rule(*rule.Get()));
        } else {
          batch->emplace_back();
        }
      }
    }
    for (auto& slot : slots) ::VariantClear(&slot);
    return batch;
  }

 private:
  ComPtr<IEnumVARIANT> enumerator_;
};

class ComFirewallSystem final : public FirewallSystem {
 public:
  SystemResult<> initialize() override {
    if (HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED); FAILED(hr)) return failed(hr);
    return {};
  }

  void uninitialize() override { ::CoUninitialize(); }

  SystemResult<bool> firewall_enabled(std::uint32_t profile) override {
    auto firewall = policy();
    if (!firewall) return std::unexpected(std::move(firewall.error()));
    VARIANT_BOOL enabled = VARIANT_FALSE;
    if (HRESULT hr =
            (*firewall)->get_FirewallEnabled(static_cast<NET_FW_PROFILE_TYPE2>(profile), &enabled);
        FAILED(hr))
      return failed(hr);
    return enabled != VARIANT_FALSE;
  }

  SystemResult<std::vector<ProductElement>> products() override {
    auto registered = create<INetFwProducts>(__uuidof(NetFwProducts), CLSCTX_INPROC_SERVER);
    if (!registered) return std::unexpected(std::move(registered.error()));
    auto enumerator = enumerator_of(*registered->Get());
    if (!enumerator) return std::unexpected(std::move(enumerator.error()));
    if (!*enumerator) return failed(E_POINTER);
    std::vector<ProductElement> out;
    while (true) {
      Variant element;
      ULONG fetched = 0;
      if (HRESULT hr = (*enumerator)->Next(1, &element.value, &fetched); FAILED(hr))
        return failed(hr);
      if (fetched == 0) break;
      out.push_back(read_product(element.value));
    }
    return out;
  }

  SystemResult<std::unique_ptr<RuleCursor>> enumerate_rules() override {
    auto rules = rule_collection();
    if (!rules) return std::unexpected(std::move(rules.error()));
    auto enumerator = enumerator_of(*rules->Get());
    if (!enumerator) return std::unexpected(std::move(enumerator.error()));
    if (!*enumerator) return std::unique_ptr<RuleCursor>();
    return std::make_unique<ComRuleCursor>(std::move(*enumerator));
  }

  SystemResult<RuleProperties> rule_item(const std::string& name) override {
    auto rules = rule_collection();
    if (!rules) return std::unexpected(std::move(rules.error()));
    const Bstr text(name);
    if (text.get() == nullptr) return failed(E_OUTOFMEMORY);
    ComPtr<INetFwRule> rule;
    if (HRESULT hr = (*rules)->Item(text.get(), rule.GetAddressOf()); FAILED(hr)) return failed(hr);
    if (!rule) return failed(E_POINTER);
    return read_rule(*rule.Get());
  }

  SystemResult<> add_rule(const NewRule& added) override {
    auto rules = rule_collection();
    if (!rules) return std::unexpected(std::move(rules.error()));
    auto rule = create<INetFwRule>(__uuidof(NetFwRule), CLSCTX_INPROC_SERVER);
    if (!rule) return std::unexpected(std::move(rule.error()));
    HRESULT hr = write_rule(*rule->Get(), added);
    if (SUCCEEDED(hr)) hr = (*rules)->Add(rule->Get());
    if (FAILED(hr)) return failed(hr);
    return {};
  }

  SystemResult<> remove_rule(const std::string& name) override {
    auto rules = rule_collection();
    if (!rules) return std::unexpected(std::move(rules.error()));
    const Bstr text(name);
    if (text.get() == nullptr) return failed(E_OUTOFMEMORY);
    if (HRESULT hr = (*rules)->Remove(text.get()); FAILED(hr)) return failed(hr);
    return {};
  }

  SystemResult<std::vector<NetworkConnection>> network_connections() override {
    auto manager = create<INetworkListManager>(__uuidof(NetworkListManager), CLSCTX_ALL);
    if (!manager) return std::unexpected(std::move(manager.error()));
    ComPtr<IEnumNetworkConnections> connections;
    if (HRESULT hr = (*manager)->GetNetworkConnections(connections.GetAddressOf()); FAILED(hr))
      return failed(hr);
    if (!connections) return failed(E_POINTER);
    // The enumeration ends at its end or at its first failure.
    std::vector<NetworkConnection> out;
    while (true) {
      ComPtr<INetworkConnection> connection;
      ULONG fetched = 0;
      if (FAILED(connections->Next(1, connection.GetAddressOf(), &fetched)) || fetched == 0 ||
          !connection)
        break;
      out.push_back(read_connection(*connection.Get()));
    }
    return out;
  }
};

}  // namespace

RuleProperties read_rule(INetFwRule& rule) {
  RuleProperties p;
  if (auto direction =
          read_value<NET_FW_RULE_DIRECTION>([&](auto* v) { return rule.get_Direction(v); }))
    p.direction = static_cast<std::int32_t>(*direction);
  if (auto action = read_value<NET_FW_ACTION>([&](auto* v) { return rule.get_Action(v); }))
    p.action = static_cast<std::int32_t>(*action);
  if (auto enabled = read_value<VARIANT_BOOL>([&](auto* v) { return rule.get_Enabled(v); }))
    p.enabled = *enabled != VARIANT_FALSE;
  p.name = read_text([&](BSTR* v) { return rule.get_Name(v); });
  p.description = read_text([&](BSTR* v) { return rule.get_Description(v); });
  p.grouping = read_text([&](BSTR* v) { return rule.get_Grouping(v); });
  p.application_name = read_text([&](BSTR* v) { return rule.get_ApplicationName(v); });
  if (auto protocol = read_value<LONG>([&](auto* v) { return rule.get_Protocol(v); }))
    p.protocol = static_cast<std::uint32_t>(*protocol);
  p.local_ports = read_text([&](BSTR* v) { return rule.get_LocalPorts(v); });
  p.remote_addresses = read_text([&](BSTR* v) { return rule.get_RemoteAddresses(v); });
  if (auto profiles = read_value<LONG>([&](auto* v) { return rule.get_Profiles(v); }))
    p.profiles = static_cast<std::uint32_t>(*profiles);
  return p;
}

HRESULT write_rule(INetFwRule& r, const NewRule& added) {
  HRESULT hr = S_OK;
  const auto put = [&](auto&& set) {
    if (SUCCEEDED(hr)) hr = set();
  };
  const auto put_text = [&](HRESULT (STDMETHODCALLTYPE INetFwRule::*set)(BSTR),
                            std::string_view value) {
    put([&] {
      const Bstr text(value);
      return text.get() == nullptr ? E_OUTOFMEMORY : (r.*set)(text.get());
    });
  };
  put_text(&INetFwRule::put_Name, added.name);
  put_text(&INetFwRule::put_Description, added.description);
  put_text(&INetFwRule::put_Grouping, added.grouping);
  put_text(&INetFwRule::put_ApplicationName, added.application_name);
  put([&] { return r.put_Direction(static_cast<NET_FW_RULE_DIRECTION>(added.direction)); });
  put([&] { return r.put_Protocol(static_cast<LONG>(added.protocol)); });
  put_text(&INetFwRule::put_LocalPorts, added.local_ports);
  put_text(&INetFwRule::put_RemoteAddresses, added.remote_addresses);
  put([&] { return r.put_Profiles(static_cast<LONG>(added.profiles)); });
  put_text(&INetFwRule::put_InterfaceTypes, added.interface_types);
  put([&] { return r.put_Action(static_cast<NET_FW_ACTION>(added.action)); });
  put([&] { return r.put_Enabled(added.enabled ? VARIANT_TRUE : VARIANT_FALSE); });
  return hr;
}

CategoryVariant category_variant(const VARIANT& categories) {
  CategoryVariant out{.type = categories.vt, .array = std::nullopt};
  if ((categories.vt & VT_ARRAY) == 0 || (categories.vt & VT_BYREF) != 0 ||
      categories.parray == nullptr)
    return out;
  SAFEARRAY* array = categories.parray;
  SafeArray read{.dimensions = ::SafeArrayGetDim(array),
                 .element_type = variant_type::empty,
                 .lower_bound = 0,
                 .upper_bound = -1,
                 .elements = {}};
  VARTYPE element_type = VT_EMPTY;
  if (SUCCEEDED(::SafeArrayGetVartype(array, &element_type))) read.element_type = element_type;
  LONG lower = 0;
  LONG upper = -1;
  const bool readable = read.dimensions == 1 &&
                        (element_type == VT_I4 || element_type == VT_VARIANT) &&
                        SUCCEEDED(::SafeArrayGetLBound(array, 1, &lower)) &&
                        SUCCEEDED(::SafeArrayGetUBound(array, 1, &upper));
  if (!readable) {
    // Bounds that cannot be read: one index without an element, which cannot be read either.
    read.upper_bound = 0;
    out.array = std::move(read);
    return out;
  }
  read.lower_bound = lower;
  read.upper_bound = upper;
  for (std::int64_t at = lower; at <= upper; ++at) {
    LONG index = static_cast<LONG>(at);
    VariantElement element;
    if (element_type == VT_I4) {
      LONG value = 0;
      if (FAILED(::SafeArrayGetElement(array, &index, &value))) break;
      element = {.type = VT_I4, .value = value};
    } else {
      Variant value;
      if (FAILED(::SafeArrayGetElement(array, &index, &value.value))) break;
      element = {.type = value.value.vt, .value = value.value.vt == VT_I4 ? value.value.lVal : 0};
    }
    read.elements.push_back(element);
  }
  out.array = std::move(read);
  return out;
}

// The simulated store is not asked for: Windows has a firewall of its own.
std::expected<std::shared_ptr<FirewallSystem>, std::string> system_firewall(const StorePath&) {
  return std::make_shared<ComFirewallSystem>();
}

}  // namespace quillmere::platform::firewall
