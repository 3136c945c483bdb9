// The toast calls on Windows: the Windows Runtime's XmlDocument, ToastNotification and
// ToastNotificationManager reached through their ABI interfaces, and the starting of the toast
// helper in the console user's session. The compiler's headers have no Windows Runtime toast
// interfaces, so the few methods used are declared here, each at its place in the interface.

#include <roapi.h>
#include <shobjidl.h>
#include <userenv.h>
#include <windows.h>
#include <winstring.h>
#include <wtsapi32.h>

#include <vector>

#include "quillmere/base/win32/system.hpp"
#include "quillmere/platform/windows/toast_system.hpp"

namespace quillmere::platform::windows {
namespace {

// ---- the interfaces (their methods after IInspectable's, in vtable order)

// Windows.Data.Xml.Dom.IXmlDocumentIO
struct XmlDocumentIo : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
};
// Windows.UI.Notifications.IToastNotificationFactory
struct ToastNotificationFactory : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IInspectable* content,
                                                            IInspectable** toast) = 0;
};
// Windows.UI.Notifications.IToastNotificationManagerStatics
struct ToastNotificationManagerStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IInspectable** notifier) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING id,
                                                              IInspectable** notifier) = 0;
};
// Windows.UI.Notifications.IToastNotifier
struct ToastNotifier : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(IInspectable* toast) = 0;
  virtual HRESULT STDMETHODCALLTYPE Hide(IInspectable* toast) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Setting(INT32* setting) = 0;
};

constexpr GUID iid_xml_document_io = {
    0x6cd0e74e, 0xee65, 0x4489, {0x9e, 0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37}};
constexpr GUID iid_xml_document = {
    0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};
constexpr GUID iid_toast_notification_factory = {
    0x04124b20, 0x82c6, 0x4229, {0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53}};
constexpr GUID iid_toast_notification_manager_statics = {
    0x50ac103f, 0xd235, 0x4598, {0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4}};

SystemError hresult_error(HRESULT hr) {
  const auto code = static_cast<std::uint32_t>(hr);
  return SystemError{code, base::win32::error_text(code)};
}
SystemError last_error() {
  const DWORD code = ::GetLastError();
  return SystemError{code, base::win32::error_text(code)};
}

// An HSTRING over a UTF-16 text, deleted when it goes.
class RuntimeString {
 public:
  explicit RuntimeString(std::u16string_view text) {
    hr_ = ::WindowsCreateString(reinterpret_cast<const wchar_t*>(text.data()),
                                static_cast<UINT32>(text.size()), &s_);
  }
  ~RuntimeString() {
    if (s_) ::WindowsDeleteString(s_);
  }
  RuntimeString(const RuntimeString&) = delete;
  RuntimeString& operator=(const RuntimeString&) = delete;
  HRESULT status() const { return hr_; }
  HSTRING get() const { return s_; }

 private:
  HSTRING s_ = nullptr;
  HRESULT hr_ = S_OK;
};

// A reference released when it goes.
template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
  void** out() { return reinterpret_cast<void**>(&p); }
};

template <class T>
SystemResult<> activation_factory(std::u16string_view class_name, const GUID& iid, Ref<T>& out) {
  RuntimeString name(class_name);
  if (FAILED(name.status())) return std::unexpected(hresult_error(name.status()));
  if (HRESULT hr = ::RoGetActivationFactory(name.get(), iid, out.out()); FAILED(hr))
    return std::unexpected(hresult_error(hr));
  return {};
}

class Win32ToastApi final : public ToastApi {
 public:
  std::optional<std::u16string> preferred_ui_languages() override {
    ULONG count = 0, length = 0;
    if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &length))
      return std::nullopt;
    std::u16string buffer(length, u'\0');
    if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count,
                                       reinterpret_cast<wchar_t*>(buffer.data()), &length))
      return std::nullopt;
    return buffer;
  }

  SystemResult<> initialize() override {
    if (HRESULT hr = ::RoInitialize(RO_INIT_MULTITHREADED); FAILED(hr))
      return std::unexpected(hresult_error(hr));
    return {};
  }
  void uninitialize() override { ::RoUninitialize(); }

  SystemResult<> set_app_user_model_id(std::u16string_view id) override {
    const std::wstring text(id.begin(), id.end());
    if (HRESULT hr = ::SetCurrentProcessExplicitAppUserModelID(text.c_str()); FAILED(hr))
      return std::unexpected(hresult_error(hr));
    return {};
  }

  SystemResult<Object> create_toast(std::u16string_view xml) override {
    RuntimeString class_name(u"Windows.Data.Xml.Dom.XmlDocument");
    if (FAILED(class_name.status())) return std::unexpected(hresult_error(class_name.status()));
    Ref<IInspectable> document;
    if (HRESULT hr = ::RoActivateInstance(class_name.get(), &document.p); FAILED(hr))
      return std::unexpected(hresult_error(hr));
    Ref<XmlDocumentIo> io;
    if (HRESULT hr = document.p->QueryInterface(iid_xml_document_io, io.out()); FAILED(hr))
      return std::unexpected(hresult_error(hr));
    RuntimeString text(xml);
    if (FAILED(text.status())) return std::unexpected(hresult_error(text.status()));
    if (HRESULT hr = io.p->LoadXml(text.get()); FAILED(hr))
      return std::unexpected(hresult_error(hr));
    Ref<IInspectable> as_document;
    if (HRESULT hr = document.p->QueryInterface(iid_xml_document, as_document.out()); FAILED(hr))
      return std::unexpected(hresult_error(hr));
    Ref<ToastNotificationFactory> factory;
    if (auto found = activation_factory(u"Windows.UI.Notifications.ToastNotification",
                                        iid_toast_notification_factory, factory);
        !found)
      return std::unexpected(found.error());
    IInspectable* toast = nullptr;
    if (HRESULT hr = factory.p->CreateToastNotification(as_document.p, &toast); FAILED(hr))
      return std::unexpected(hresult_error(hr));
    return reinterpret_cast<Object>(toast);
  }

  SystemResult<Object> create_notifier(std::u16string_view app_id) override {
    Ref<ToastNotificationManagerStatics> manager;
    if (auto found = activation_factory(u"Windows.UI.Notifications.ToastNotificationManager",
                                        iid_toast_notification_manager_statics, manager);
        !found)
      return std::unexpected(found.error());
    RuntimeString id(app_id);
    if (FAILED(id.status())) return std::unexpected(hresult_error(id.status()));
    IInspectable* notifier = nullptr;
    if (HRESULT hr = manager.p->CreateToastNotifierWithId(id.get(), &notifier); FAILED(hr))
      return std::unexpected(hresult_error(hr));
    return reinterpret_cast<Object>(notifier);
  }

  SystemResult<std::int32_t> notification_setting(Object notifier) override {
    INT32 setting = 0;
    if (HRESULT hr = reinterpret_cast<ToastNotifier*>(notifier)->get_Setting(&setting); FAILED(hr))
      return std::unexpected(hresult_error(hr));
    return setting;
  }

  SystemResult<> show(Object notifier, Object toast) override {
    if (HRESULT hr = reinterpret_cast<ToastNotifier*>(notifier)->Show(
            reinterpret_cast<IInspectable*>(toast));
        FAILED(hr))
      return std::unexpected(hresult_error(hr));
    return {};
  }

  void release(Object object) override {
    if (object) reinterpret_cast<IUnknown*>(object)->Release();
  }
};

// ---- processes of the console user

class Win32UserProcess final : public UserProcess {
 public:
  explicit Win32UserProcess(HANDLE process) : process_(process) {}
  SystemResult<std::uint32_t> wait(std::chrono::milliseconds limit) override {
    const DWORD status = ::WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count()));
    if (status == WAIT_FAILED) return std::unexpected(last_error());
    return status;
  }
  SystemResult<std::uint32_t> exit_code() override {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return std::unexpected(last_error());
    return code;
  }
  SystemResult<> terminate(std::uint32_t exit_code) override {
    if (!::TerminateProcess(process_.get(), exit_code)) return std::unexpected(last_error());
    return {};
  }

 private:
  base::win32::Handle process_;
};

class Win32UserSession final : public UserSessionApi {
 public:
  SystemResult<std::filesystem::path> own_executable() override {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (n == 0) return std::unexpected(last_error());
      if (n < path.size()) {
        path.resize(n);
        return std::filesystem::path(path);
      }
      path.resize(path.size() * 2);
    }
  }

  SystemResult<std::uint32_t> process_session_id() override {
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session))
      return std::unexpected(last_error());
    return session;
  }

  SystemResult<TokenHandle> query_user_token(std::uint32_t session) override {
    HANDLE token = nullptr;
    if (!::WTSQueryUserToken(session, &token)) return std::unexpected(last_error());
    return reinterpret_cast<TokenHandle>(token);
  }
  void close_token(TokenHandle token) override { ::CloseHandle(reinterpret_cast<HANDLE>(token)); }

  SystemResult<EnvironmentHandle> create_environment_block(TokenHandle token) override {
    void* block = nullptr;
    if (!::CreateEnvironmentBlock(&block, reinterpret_cast<HANDLE>(token), FALSE))
      return std::unexpected(last_error());
    return reinterpret_cast<EnvironmentHandle>(block);
  }
  void destroy_environment_block(EnvironmentHandle environment) override {
    (void)::DestroyEnvironmentBlock(reinterpret_cast<void*>(environment));
  }

  SystemResult<std::unique_ptr<UserProcess>> create_process_as_user(
      TokenHandle token, EnvironmentHandle environment, const UserProcessStart& start) override {
    // The helper's standard input: a pipe whose read end is the only handle it inherits.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return std::unexpected(last_error());
    base::win32::Handle child_input(read_end), to_child(write_end);
    ::SetHandleInformation(to_child.get(), HANDLE_FLAG_INHERIT, 0);

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<std::byte> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
      return std::unexpected(last_error());
    HANDLE inherited[] = {child_input.get()};
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     sizeof inherited, nullptr, nullptr)) {
      const SystemError error = last_error();
      ::DeleteProcThreadAttributeList(attributes);
      return std::unexpected(error);
    }

    std::wstring desktop = L"winsta0\\default";
    std::wstring application = start.application.wstring();
    std::wstring command_line = base::win32::wide(start.command_line);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.lpDesktop = desktop.data();
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_input.get();
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info{};
    const BOOL created = ::CreateProcessAsUserW(
        reinterpret_cast<HANDLE>(token), application.c_str(), command_line.data(), nullptr, nullptr,
        TRUE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
        reinterpret_cast<void*>(environment), nullptr, &startup.StartupInfo, &info);
    const SystemError error = created ? SystemError{} : last_error();
    ::DeleteProcThreadAttributeList(attributes);
    if (!created) return std::unexpected(error);
    ::CloseHandle(info.hThread);
    child_input.reset();
    // A few dozen bytes: the pipe takes them without the helper reading first.
    DWORD written = 0;
    if (!start.input.empty())
      (void)::WriteFile(to_child.get(), start.input.data(), static_cast<DWORD>(start.input.size()),
                        &written, nullptr);
    return std::make_unique<Win32UserProcess>(info.hProcess);
  }
};

}  // namespace

std::unique_ptr<ToastApi> make_toast_api() { return std::make_unique<Win32ToastApi>(); }
std::unique_ptr<UserSessionApi> make_user_session_api() {
  return std::make_unique<Win32UserSession>();
}

}  // namespace quillmere::platform::windows
