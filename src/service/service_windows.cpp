// The service adapter on the Windows Service Control Manager: service mode under the dispatcher,
// the foreground runner, and the actions "install", "uninstall", "stop".
#include <windows.h>
// windows.h maps these names to their A or W forms; here they are the program's own functions.
#undef CreateService

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/windows_text.h"
#include "service/service.h"
#include "service/windows_service_mode.h"
#include "service/windows_service_rules.h"

namespace quenlith::service {
namespace {

using platform::windows::Narrow;
using platform::windows::SystemErrorText;
using platform::windows::Widen;

// Parent key of the Application log's event sources. Install adds a subkey named after the service
// here and Uninstall deletes it.
constexpr wchar_t kEventLogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
constexpr wchar_t kControlKey[] = L"SYSTEM\\CurrentControlSet\\Control";
constexpr wchar_t kWaitToKillValue[] = L"WaitToKillServiceTimeout";
// Kept with its variable unexpanded: it is written as REG_EXPAND_SZ, so whoever reads the value
// resolves %SystemRoot%.
constexpr wchar_t kEventMessageFile[] = L"%SystemRoot%\\System32\\EventCreate.exe";
// A bit mask, 1 | 2 | 4 = 7, stored as the source's TypesSupported value.
constexpr DWORD kSupportedEventTypes =
    EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
constexpr DWORD kCustomSource = 1;

// What "stop" needs, and no more: connect and enumerate on the manager; query configuration,
// query status, start and stop on the service.
constexpr DWORD kStopManagerAccess = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
// Stop opens the service with these rights rather than SERVICE_ALL_ACCESS, so an account granted
// only these can still stop it. QueryServiceStatusEx in the wait depends on SERVICE_QUERY_STATUS.
constexpr DWORD kStopServiceAccess =
    SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP;

// Service-specific exit codes reported with ERROR_SERVICE_SPECIFIC_ERROR.
constexpr DWORD kStartFailedCode = 1;
// Set apart from kStartFailedCode so that the service's recorded exit code tells a failed stop
// from a failed start.
constexpr DWORD kStopFailedCode = 2;

// Closes a service manager or service handle when it goes out of scope.
class ServiceHandle {
 public:
  // Takes ownership of the handle. Null is allowed and stands for a failed open, which callers
  // test through operator bool.
  explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ServiceHandle() {
    if (handle_ != nullptr) ::CloseServiceHandle(handle_);
  }
  // A copy would close the same handle a second time.
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;

  // Lends the handle for a call; it must not be closed by the caller or kept beyond this object.
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

// Closes a registry key when it goes out of scope.
class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  HKEY get() const { return key_; }
  // For the open and create calls that return a key through a pointer. Use it once on an empty
  // object: it does not close a key already held, so a second open would leak the first.
  HKEY* out() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

Error SystemError(DWORD code) { return Error{SystemErrorText(code)}; }
// Call it directly after the failing call, since a later system call on the same thread may
// replace the code.
Error LastError() { return SystemError(::GetLastError()); }

// --- Service mode ------------------------------------------------------------------------------

class WindowsService;

// The dispatcher's entry point takes no context: the one service of the process is found here.
std::atomic<WindowsService*> g_dispatched_service{nullptr};

// One object serves both sides: Run hosts the program, while Control acts on the registered
// service from outside and never touches program_. In service mode the control handler only queues
// requests, and the thread in ServeRequests does the starting, stopping and reporting.
class WindowsService final : public Service {
 public:
  WindowsService(ServiceProgram* program, ServiceDescription description)
      : program_(program), description_(std::move(description)) {}

  Result<void> Run() override {
    return windows::InServiceMode() ? RunUnderServiceManager() : RunInForeground();
  }

  // Actions match by exact text. For a service called X, the action "pause" gives "Failed to pause
  // X: unknown action pause", the same frame that wraps failures of the real actions.
  Result<void> Control(std::string_view action) override {
    Result<void> done = action == "install"     ? Install()
                        : action == "uninstall" ? Uninstall()
                        : action == "stop"      ? Stop()
                                                : Fail(fmt::format("unknown action {}", action));
    if (!done) {
      return Fail(fmt::format("Failed to {} {}: {}", action, Name(), done.error().message));
    }
    return {};
  }

  std::string Name() const override {
    return description_.display_name.empty() ? description_.name : description_.display_name;
  }

 private:
  Result<void> RunInForeground() {
    SetRememberedError(std::nullopt);
    // A failed start returns at once, without waiting for an interrupt and without calling Stop.
    if (auto started = program_->Start(); !started) return started;
    platform::WaitForInterrupt();
    return program_->Stop();
  }

  Result<void> RunUnderServiceManager() {
    // Clears what an earlier Run may have left, since any remembered error is returned below as
    // this run's result.
    SetRememberedError(std::nullopt);
    // Not const, because the dispatch table takes a mutable pointer. The string must live until
    // the dispatcher returns.
    std::wstring name = Widen(description_.name);
    const SERVICE_TABLE_ENTRYW table[] = {{name.data(), &WindowsService::ServiceMain},
                                          {nullptr, nullptr}};
    // Must come before the dispatcher call, which starts ServiceMain on another thread. With a
    // null pointer ServiceMain would return without serving anything.
    g_dispatched_service.store(this);
    // Blocks until the service has reported STOPPED, or fails at once when the process was not
    // started by the service manager.
    const bool dispatched = ::StartServiceCtrlDispatcherW(table) != 0;
    // Read before anything else runs that could overwrite the thread's last error.
    const DWORD dispatch_error = dispatched ? ERROR_SUCCESS : ::GetLastError();
    g_dispatched_service.store(nullptr);
    // Checked before the dispatcher's own result: when the program fails to start or stop, the
    // dispatcher still returns success, and the failure would otherwise be lost.
    if (auto remembered = RememberedError()) return std::unexpected(std::move(*remembered));
    if (!dispatched) return std::unexpected(SystemError(dispatch_error));
    return {};
  }

  static void WINAPI ServiceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
    if (WindowsService* service = g_dispatched_service.load(); service != nullptr) {
      service->ServeRequests();
    }
  }

  // Runs on the thread that called the dispatcher, so it must return quickly. It queues the
  // request and answers NO_ERROR before the request is carried out; a slow program Stop therefore
  // does not hold up the handler.
  static DWORD WINAPI OnControl(DWORD control, DWORD /*event_type*/, LPVOID /*event_data*/,
                                LPVOID context) {
    auto* service = static_cast<WindowsService*>(context);
    switch (control) {
      case SERVICE_CONTROL_INTERROGATE:
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        service->Enqueue(control);
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // The request loop, on the dispatcher's thread for this service.
  void ServeRequests() {
    // Passes this object as the context that OnControl gets back. From here on requests may
    // arrive, even before the loop below runs; they wait in the queue.
    status_handle_ = ::RegisterServiceCtrlHandlerExW(Widen(description_.name).c_str(),
                                                     &WindowsService::OnControl, this);
    if (status_handle_ == nullptr) {
      SetRememberedError(LastError());
      return;
    }
    // Accepts no controls yet, so the manager refuses a stop while the program is still starting.
    Report(SERVICE_START_PENDING, 0);
    if (auto started = program_->Start(); !started) {
      // Remembered before STOPPED is reported, because that report lets the dispatcher return and
      // Run read the error.
      SetRememberedError(started.error());
      Report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, kStartFailedCode);
      return;
    }
    // Only now can stop and shutdown arrive. Interrogate needs no flag, as the manager can always
    // send it.
    Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    while (true) {
      const DWORD control = NextRequest();
      if (control == SERVICE_CONTROL_INTERROGATE) {
        // Repeats the last status unchanged; an interrogation does not alter the state.
        ReportAgain();
        continue;
      }
      // Stop or shutdown.
      Report(SERVICE_STOP_PENDING, 0);
      if (auto stopped = program_->Stop(); !stopped) {
        // As with a failed start, the error has to be stored before the STOPPED report releases
        // Run.
        SetRememberedError(stopped.error());
        Report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, kStopFailedCode);
        return;
      }
      // The process may be ended as soon as STOPPED is reported, so nothing follows it.
      Report(SERVICE_STOPPED, 0);
      return;
    }
  }

  void Enqueue(DWORD control) {
    {
      const std::scoped_lock lock(requests_mutex_);
      requests_.push_back(control);
    }
    // Notifies after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    requests_ready_.notify_one();
  }

  // Blocks until a request is there and hands them out in order of arrival.
  DWORD NextRequest() {
    std::unique_lock lock(requests_mutex_);
    // The condition is tested before sleeping, so a request queued earlier is not missed, and
    // again after each wake-up, so a spurious one does not reach front() on an empty queue.
    requests_ready_.wait(lock, [this] { return !requests_.empty(); });
    const DWORD control = requests_.front();
    requests_.pop_front();
    return control;
  }

  // Replaces the whole stored status and sends it. The manager reads specific_code only when
  // exit_code is ERROR_SERVICE_SPECIFIC_ERROR; a failed start sends that together with
  // kStartFailedCode, and a normal stop leaves both at zero.
  void Report(DWORD state, DWORD accepted, DWORD exit_code = NO_ERROR, DWORD specific_code = 0) {
    status_ = SERVICE_STATUS{.dwServiceType = SERVICE_WIN32_OWN_PROCESS,
                             .dwCurrentState = state,
                             .dwControlsAccepted = accepted,
                             .dwWin32ExitCode = exit_code,
                             .dwServiceSpecificExitCode = specific_code,
                             .dwCheckPoint = 0,
                             .dwWaitHint = 0};
    ReportAgain();
  }

  void ReportAgain() { ::SetServiceStatus(status_handle_, &status_); }

  void SetRememberedError(std::optional<Error> error) {
    const std::scoped_lock lock(error_mutex_);
    remembered_error_ = std::move(error);
  }

  // Returns a copy made under the lock; the stored error stays until the next Run clears it.
  std::optional<Error> RememberedError() {
    const std::scoped_lock lock(error_mutex_);
    return remembered_error_;
  }

  // --- Control actions -------------------------------------------------------------------------

  Result<void> Install() {
    auto path = platform::ExecutablePath();
    if (!path) return std::unexpected(path.error());
    // Full access to the manager normally takes an elevated administrator; without it the install
    // ends here, before anything has changed.
    const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return std::unexpected(LastError());

    const std::wstring name = Widen(description_.name);
    // The probe handle closes at the end of this statement. If the open fails for some reason
    // other than a missing service, CreateServiceW still refuses a name already in use.
    if (const ServiceHandle existing(
            ::OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
        existing) {
      return Fail(fmt::format("service {} already exists", description_.name));
    }

    // Quoted because the manager takes this as a command line: an unquoted path with a blank, such
    // as one under "Program Files", could be split at the blank.
    const std::wstring command_line = Widen(windows::QuoteCommandLineArgument(*path));
    // Registers the service to start at boot but does not start it now. With no account name given
    // it runs as LocalSystem.
    const ServiceHandle service(::CreateServiceW(
        manager.get(), name.c_str(), Widen(description_.display_name).c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, command_line.c_str(),
        /*lpLoadOrderGroup=*/nullptr, /*lpdwTagId=*/nullptr,
        /*lpDependencies=*/nullptr, /*lpServiceStartName=*/nullptr, /*lpPassword=*/nullptr));
    if (!service) return std::unexpected(LastError());

    std::wstring description = Widen(description_.description);
    SERVICE_DESCRIPTIONW config{.lpDescription = description.data()};
    if (::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &config) == 0) {
      // Saved before DeleteService, which can overwrite the last error. The new service is removed
      // again so that a failed install does not block the next one with "already exists".
      const Error failure = LastError();
      ::DeleteService(service.get());
      return std::unexpected(failure);
    }
    if (auto registered = SetupEventLogSource(name); !registered) {
      ::DeleteService(service.get());
      return Fail("SetupEventLogSource() failed: " + registered.error().message);
    }
    return {};
  }

  // An existing source key counts as done and keeps its values: an uninstall whose key removal
  // failed must not block the next install.
  static Result<void> SetupEventLogSource(const std::wstring& name) {
    RegistryKey application;
    if (const LSTATUS opened = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEventLogKey, 0,
                                               KEY_CREATE_SUB_KEY, application.out());
        opened != ERROR_SUCCESS) {
      return std::unexpected(SystemError(static_cast<DWORD>(opened)));
    }
    RegistryKey source;
    DWORD disposition = 0;
    if (const LSTATUS created =
            ::RegCreateKeyExW(application.get(), name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE, nullptr, source.out(), &disposition);
        created != ERROR_SUCCESS) {
      return std::unexpected(SystemError(static_cast<DWORD>(created)));
    }
    // The key was there before, so the values below are not written.
    if (disposition == REG_OPENED_EXISTING_KEY) return {};

    const auto set_dword = [&](const wchar_t* value_name, DWORD value) {
      return ::RegSetValueExW(source.get(), value_name, 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&value), sizeof value);
    };
    const std::wstring_view message_file(kEventMessageFile);
    // The registry wants the size in bytes with the terminator counted: 37 characters plus one,
    // times 2, is 76.
    const auto message_file_bytes = static_cast<DWORD>((message_file.size() + 1) * sizeof(wchar_t));
    // All three writes run while the list is built, before the loop starts; the loop then returns
    // the first failure in that order.
    for (const LSTATUS written :
         {set_dword(L"CustomSource", kCustomSource),
          ::RegSetValueExW(source.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                           reinterpret_cast<const BYTE*>(kEventMessageFile), message_file_bytes),
          set_dword(L"TypesSupported", kSupportedEventTypes)}) {
      if (written != ERROR_SUCCESS)
        return std::unexpected(SystemError(static_cast<DWORD>(written)));
    }
    return {};
  }

  Result<void> Uninstall() {
    const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return std::unexpected(LastError());
    const std::wstring name = Widen(description_.name);
    const ServiceHandle service(::OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
    if (!service) return Fail(fmt::format("service {} is not installed", description_.name));
    // A running service is not stopped: the manager removes it once it has stopped.
    if (::DeleteService(service.get()) == 0) return std::unexpected(LastError());
    // By now the service is already marked for deletion, so a failure here reports an error
    // although the service itself is going away. A source key that no longer exists counts as such
    // a failure.
    if (auto removed = RemoveEventLogSource(name); !removed) {
      return Fail("RemoveEventLogSource() failed: " + removed.error().message);
    }
    return {};
  }

  static Result<void> RemoveEventLogSource(const std::wstring& name) {
    RegistryKey application;
    if (const LSTATUS opened =
            ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEventLogKey, 0, KEY_SET_VALUE, application.out());
        opened != ERROR_SUCCESS) {
      return std::unexpected(SystemError(static_cast<DWORD>(opened)));
    }
    if (const LSTATUS deleted = ::RegDeleteKeyW(application.get(), name.c_str());
        deleted != ERROR_SUCCESS) {
      return std::unexpected(SystemError(static_cast<DWORD>(deleted)));
    }
    return {};
  }

  Result<void> Stop() {
    const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, kStopManagerAccess));
    if (!manager) return std::unexpected(LastError());
    const ServiceHandle service(
        ::OpenServiceW(manager.get(), Widen(description_.name).c_str(), kStopServiceAccess));
    if (!service) return std::unexpected(LastError());

    SERVICE_STATUS status{};
    // Fails when the service is not running, so stopping an already stopped service is an error
    // rather than a quiet success.
    if (::ControlService(service.get(), SERVICE_CONTROL_STOP, &status) == 0) {
      return std::unexpected(LastError());
    }
    // Keeps a failed query apart from "not stopped yet": the first is an error, the second is
    // false. It borrows the service handle, which outlives the wait.
    const auto query_stopped = [&service]() -> Result<bool> {
      SERVICE_STATUS_PROCESS current{};
      DWORD needed = 0;
      if (::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                                 reinterpret_cast<BYTE*>(&current), sizeof current, &needed) == 0) {
        return std::unexpected(LastError());
      }
      return current.dwCurrentState == SERVICE_STOPPED;
    };
    // Past the limit the stop request stands and the action counts as done.
    auto waited = windows::WaitForStopped(
        status.dwCurrentState == SERVICE_STOPPED, windows::StopWaitLimit(ReadWaitToKillText()),
        query_stopped, *SystemClock(),
        [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
    if (!waited) return std::unexpected(waited.error());
    return {};
  }

  // The system's own limit for services to stop at shutdown, as text; nullopt when unreadable.
  static std::optional<std::string> ReadWaitToKillText() {
    RegistryKey control;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kControlKey, 0, KEY_READ, control.out()) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    constexpr std::size_t kLongestText = 64;
    // One element longer than the size offered to the query, so the zero-filled last one remains a
    // terminator even if the registry value was stored without its own.
    std::array<wchar_t, kLongestText + 1> text{};
    DWORD type = 0;
    // In bytes: 64 characters make 128. A longer value makes the query fail and gives nullopt. On
    // success the query overwrites this with the number of bytes it returned.
    DWORD size = kLongestText * sizeof(wchar_t);
    if (::RegQueryValueExW(control.get(), kWaitToKillValue, nullptr, &type,
                           reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
      return std::nullopt;
    }
    // The returned size may count the terminator: "5000" stored with it is 10 bytes, 5 characters,
    // and the loop below trims that to 4.
    std::wstring_view value(text.data(), size / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.remove_suffix(1);
    return Narrow(value);
  }

  // Borrowed, not owned: the program must outlive this object's Run.
  ServiceProgram* program_;
  ServiceDescription description_;

  std::mutex error_mutex_;
  std::optional<Error> remembered_error_;  // written by the request loop, read by Run

  // The request loop's own state.
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  // Needs no lock, since only the ServeRequests thread writes and sends it; OnControl must not
  // call Report or ReportAgain.
  SERVICE_STATUS status_{};
  std::mutex requests_mutex_;
  std::condition_variable requests_ready_;
  // Shared between the handler's thread, which appends, and the request loop, which removes; touch
  // it only under requests_mutex_.
  std::deque<DWORD> requests_;
};

}  // namespace

Result<std::unique_ptr<Service>> CreateService(ServiceProgram* program,
                                               ServiceDescription description) {
  // Refused up front because the name identifies the service to the manager and also names its
  // event source key.
  if (description.name.empty()) {
    return Fail("config: empty service name");
  }
  return std::make_unique<WindowsService>(program, std::move(description));
}

}  // namespace quenlith::service
