// The Windows Firewall and the Network List Manager through their COM interfaces. Wine implements
// the Network List Manager but only a stub of the firewall policy: the firewall tests skip there,
// saying so.
#include <windows.h>
// After windows.h:
#include <gtest/gtest.h>
#include <objbase.h>
#include <oleauto.h>
#include <wrl/client.h>

#include <algorithm>
#include <future>
#include <thread>

#include "quillmere/platform/firewall_system.hpp"
#include "win32/firewall_com.hpp"

namespace quillmere::platform::firewall {
namespace {

constexpr std::uint32_t not_implemented = 0x80004001;  // E_NOTIMPL
constexpr std::uint32_t access_denied = 0x80070005;    // E_ACCESSDENIED

std::shared_ptr<FirewallSystem> com_system() {
  auto system = system_firewall([]() -> std::expected<std::filesystem::path, std::string> {
    ADD_FAILURE() << "Windows needs no simulated store";
    return std::unexpected(std::string("no store"));
  });
  EXPECT_TRUE(system) << system.error();
  return system ? *system : nullptr;
}

// What was read of an array's elements: their types and values.
std::vector<std::pair<std::uint16_t, std::int32_t>> elements_of(const CategoryVariant& read) {
  std::vector<std::pair<std::uint16_t, std::int32_t>> out;
  if (read.array) {
    for (const auto& e : read.array->elements) out.emplace_back(e.type, e.value);
  }
  return out;
}

// A VARIANT holding an array, cleared (with the array) at the end.
struct ArrayVariant {
  ArrayVariant(VARTYPE element_type, std::vector<SAFEARRAYBOUND> bounds) {
    ::VariantInit(&value);
    value.vt = VT_ARRAY | element_type;
    value.parray = ::SafeArrayCreate(element_type, static_cast<UINT>(bounds.size()), bounds.data());
  }
  ~ArrayVariant() { ::VariantClear(&value); }
  template <class T>
  void put(LONG index, T element) {
    ASSERT_EQ(::SafeArrayPutElement(value.parray, &index, &element), S_OK);
  }
  VARIANT value;
};

TEST(Win32FirewallCategories, TheVariantsArrayIsReadAsItIs) {
  VARIANT empty;
  ::VariantInit(&empty);
  EXPECT_EQ(category_variant(empty).type, VT_EMPTY);
  EXPECT_FALSE(category_variant(empty).array);

  ArrayVariant numbers(VT_I4, {{2, 1}});  // indices 1 and 2
  numbers.put<LONG>(1, 2);
  numbers.put<LONG>(2, 7);
  auto read = category_variant(numbers.value);
  EXPECT_EQ(read.type, 0x2003);
  ASSERT_TRUE(read.array);
  EXPECT_EQ(read.array->dimensions, 1u);
  EXPECT_EQ(read.array->element_type, VT_I4);
  EXPECT_EQ(read.array->lower_bound, 1);
  EXPECT_EQ(read.array->upper_bound, 2);
  EXPECT_EQ(elements_of(read),
            (std::vector<std::pair<std::uint16_t, std::int32_t>>{{VT_I4, 2}, {VT_I4, 7}}));

  // Variants: each element's own type, its value only when it holds a number.
  ArrayVariant mixed(VT_VARIANT, {{2, 0}});
  VARIANT number;
  ::VariantInit(&number);
  number.vt = VT_I4;
  number.lVal = 2;
  mixed.put(0, number);
  VARIANT text;
  ::VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = ::SysAllocString(L"2");
  mixed.put(1, text);
  ::VariantClear(&text);
  read = category_variant(mixed.value);
  EXPECT_EQ(read.type, 0x200C);
  ASSERT_TRUE(read.array);
  EXPECT_EQ(read.array->element_type, VT_VARIANT);
  EXPECT_EQ(elements_of(read),
            (std::vector<std::pair<std::uint16_t, std::int32_t>>{{VT_I4, 2}, {VT_BSTR, 0}}));

  // Two dimensions: nothing is read from it, and the array says why.
  ArrayVariant square(VT_I4, {{2, 0}, {2, 0}});
  read = category_variant(square.value);
  ASSERT_TRUE(read.array);
  EXPECT_EQ(read.array->dimensions, 2u);
  EXPECT_TRUE(read.array->elements.empty());

  VARIANT missing;
  ::VariantInit(&missing);
  missing.vt = VT_ARRAY | VT_I4;
  EXPECT_FALSE(category_variant(missing).array);
}

// COM for the test's own thread, as the service's blocking threads bring it up.
class Com : public ::testing::Test {
 protected:
  void SetUp() override {
    system_ = com_system();
    ASSERT_TRUE(system_);
    ASSERT_TRUE(system_->initialize());
  }
  void TearDown() override {
    if (system_) system_->uninitialize();
  }

  // Skips where the firewall policy cannot be read: Wine's is a stub.
  void need_firewall() {
    auto enabled = system_->firewall_enabled(2);
    if (!enabled && enabled.error().code == not_implemented)
      GTEST_SKIP() << "this system's Windows Firewall policy is not implemented (Wine): "
                   << enabled.error().message;
    ASSERT_TRUE(enabled) << enabled.error().message;
  }

  std::shared_ptr<FirewallSystem> system_;
};

// A rule object written and read again before it is added: no elevation needed.
TEST_F(Com, ARuleObjectReadsBackWhatWasWritten) {
  Microsoft::WRL::ComPtr<INetFwRule> rule;
  ASSERT_EQ(
      ::CoCreateInstance(__uuidof(NetFwRule), nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&rule)),
      S_OK);
  const NewRule written{
      .name = "Quillmere (Private networks) ñ",
      .description = "Lets other Nodes reach this one",
      .grouping = "Quillmere",
      .application_name = "C:\\Program Files\\Quillmere\\quillmere-core.exe",
      .direction = 1,
      .protocol = 17,
      .local_ports = "5353,9240",
      .remote_addresses = "LocalSubnet",
      .profiles = 3,
      .interface_types = "All",
      .action = 1,
      .enabled = true,
  };
  ASSERT_EQ(write_rule(*rule.Get(), written), S_OK);
  const RuleProperties read = read_rule(*rule.Get());
  if (!read.name && !read.direction && !read.protocol) {
    // Every property unreadable: all none, which the service reads as a rule that matches nothing.
    EXPECT_EQ(read, RuleProperties{});
    GTEST_SKIP() << "this system's firewall rule objects keep no properties (Wine)";
  }
  EXPECT_EQ(read, (RuleProperties{.direction = 1,
                                  .action = 1,
                                  .enabled = true,
                                  .name = written.name,
                                  .description = written.description,
                                  .grouping = written.grouping,
                                  .application_name = written.application_name,
                                  .protocol = 17,
                                  .local_ports = written.local_ports,
                                  .remote_addresses = written.remote_addresses,
                                  .profiles = 3}));
}

TEST(Win32Com, AThreadInASingleThreadedApartmentIsToldSo) {
  auto system = com_system();
  ASSERT_TRUE(system);
  std::thread([&] {
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    auto initialized = system->initialize();
    ASSERT_FALSE(initialized);
    EXPECT_EQ(initialized.error().code, changed_mode);
    EXPECT_FALSE(initialized.error().message.empty());
    // Still usable in its own apartment.
    EXPECT_TRUE(system->network_connections());
    ::CoUninitialize();
  }).join();
}

TEST_F(Com, NetworkConnectionsGiveTheirAdaptersAndCategories) {
  auto connections = system_->network_connections();
  ASSERT_TRUE(connections) << connections.error().message;
  for (const auto& connection : *connections) {
    EXPECT_TRUE(connection.adapter_id);
    if (connection.category) {
      EXPECT_TRUE(*connection.category >= 0 && *connection.category <= 2);
    }
  }
}

TEST_F(Com, ARuleIsAddedReadByNameAndInTheListAndRemoved) {
  need_firewall();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string name = "Quillmere test rule ñ " + std::to_string(::GetCurrentProcessId());
  const NewRule rule{
      .name = name,
      .description = "A rule of the firewall layer's test",
      .grouping = "Quillmere tests",
      .application_name = "C:\\Program Files\\Quillmere\\quillmere-test.exe",
      .direction = 1,
      .protocol = 17,
      .local_ports = "5353,54545",
      .remote_addresses = "LocalSubnet",
      .profiles = 2,
      .interface_types = "All",
      .action = 1,
      .enabled = true,
  };
  auto added = system_->add_rule(rule);
  if (!added && added.error().code == access_denied)
    GTEST_SKIP() << "adding a firewall rule needs an elevated process";
  ASSERT_TRUE(added) << added.error().message;

  auto read = system_->rule_item(name);
  EXPECT_TRUE(system_->remove_rule(name));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->name, name);
  EXPECT_EQ(read->direction, 1);
  EXPECT_EQ(read->action, 1);
  EXPECT_EQ(read->enabled, true);
  EXPECT_EQ(read->description, rule.description);
  EXPECT_EQ(read->grouping, rule.grouping);
  EXPECT_EQ(read->protocol, 17u);
  EXPECT_EQ(read->local_ports, rule.local_ports);
  EXPECT_EQ(read->profiles, 2u);

  auto gone = system_->rule_item(name);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, file_not_found);
}

TEST_F(Com, TheWholeRuleListIsReadInBatches) {
  need_firewall();
  if (IsSkipped() || HasFatalFailure()) return;
  auto cursor = system_->enumerate_rules();
  ASSERT_TRUE(cursor) << cursor.error().message;
  ASSERT_TRUE(*cursor);
  std::size_t rules = 0;
  while (true) {
    auto batch = (*cursor)->next(32);
    ASSERT_TRUE(batch) << batch.error().message;
    ASSERT_LE(batch->size(), 32u);
    rules += static_cast<std::size_t>(
        std::ranges::count_if(*batch, [](const auto& r) { return r.has_value(); }));
    if (batch->size() < 32) break;
  }
  // Windows comes with hundreds of rules of its own.
  EXPECT_GT(rules, 0u);
}

TEST_F(Com, RegisteredProductsCanBeRead) {
  need_firewall();
  if (IsSkipped() || HasFatalFailure()) return;
  auto products = system_->products();
  ASSERT_TRUE(products) << products.error().message;
  for (const auto& product : *products) {
    EXPECT_TRUE(product.is_product);
    EXPECT_TRUE(product.categories) << product.categories.error().message;
  }
}

}  // namespace
}  // namespace quillmere::platform::firewall
