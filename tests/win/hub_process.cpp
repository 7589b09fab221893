/*
 * Runs the hub executable as a child process and lets a test talk to it through three pipes. The
 * constructor starts the child and two reader threads, which append its output to shared strings
 * under one mutex and signal a condition variable. The query methods split those strings into
 * lines on demand, and the waiting ones sleep on that variable. RunHub strings this together for a
 * run without input: start, close stdin, wait, join the readers, copy the lines.
 */
#include "tests/win/hub_process.h"

namespace kotu::win {

namespace {

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// One argument quoted for CreateProcess's command line.
std::wstring Quoted(const std::wstring& arg) {
  // An empty argument still needs quotes, or it would vanish from the command line. Otherwise say
  // "hi" becomes "say \"hi\"".
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  for (wchar_t c : arg) {
    if (c == L'"') quoted += L'\\';
    quoted += c;
  }
  return quoted + L"\"";
}

BOOL WINAPI IgnoreControlEvents(DWORD) { return TRUE; }

}  // namespace

std::wstring HubPath() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, leaving the bare file
  // name.
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"kotu-hub.exe";
}

bool OwnConsole() {
  static const bool owned = [] {
    // The C runtime's fds 1 and 2 keep the handles they have (CTest's
    // pipes); only the console changes.
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE),
                 err = GetStdHandle(STD_ERROR_HANDLE);
    FreeConsole();
    const bool ok = AllocConsole() != 0;
    // AllocConsole can replace the standard handles with the new console's, so the saved ones are
    // put back.
    SetStdHandle(STD_INPUT_HANDLE, in);
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    SetStdHandle(STD_ERROR_HANDLE, err);
    // Returning TRUE marks an event as handled, so the default handler does not end the test along
    // with the hub.
    SetConsoleCtrlHandler(IgnoreControlEvents, TRUE);
    return ok;
  }();
  return owned;
}

HubProcess::HubProcess(const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
  if (!CreatePipe(&in_read, &in_write, &inherit, 0)) return;
  CreatePipe(&out_read, &out_write, &inherit, 0);
  CreatePipe(&err_read, &err_write, &inherit, 0);
  // The child must not inherit our ends: with its own copy of in_write it would never see its
  // input end after CloseStdin.
  for (HANDLE ours : {in_write, out_read, err_read}) SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);

  std::wstring command = Quoted(HubPath());
  for (const std::string& a : args) command += L" " + Quoted(Widen(a));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION info{};
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    process_ = info.hProcess;
    CloseHandle(info.hThread);
  }
  // Our copies must go, even if the start failed: ReadFile reports the end of a pipe only once no
  // write handle is left, and the readers would otherwise never finish.
  for (HANDLE theirs : {in_read, out_write, err_write}) CloseHandle(theirs);
  stdin_ = in_write;
  out_reader_ = std::thread([this, out_read] { Collect(out_read, &out_); });
  err_reader_ = std::thread([this, err_read] { Collect(err_read, &err_); });
}

HubProcess::~HubProcess() {
  // Ending the process comes before joining, since the readers block for as long as it holds its
  // pipe ends.
  if (process_ != nullptr && WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
    TerminateProcess(process_, 99);
    WaitForSingleObject(process_, 10000);
  }
  CloseStdin();
  JoinOutput();
  if (process_ != nullptr) CloseHandle(process_);
}

void HubProcess::JoinOutput() {
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void HubProcess::Write(const std::string& text) {
  DWORD n = 0;
  if (stdin_ != nullptr) WriteFile(stdin_, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

void HubProcess::CloseStdin() {
  if (stdin_ != nullptr) CloseHandle(stdin_);
  // Makes a second call harmless; the destructor closes again after an explicit CloseStdin.
  stdin_ = nullptr;
}

std::optional<DWORD> HubProcess::Wait(std::chrono::milliseconds timeout) {
  if (process_ == nullptr) return std::nullopt;
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return code;
}

void HubProcess::Collect(HANDLE pipe, std::string* into) {
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    {
      // Held only for the append, not during the blocking read, so queries can run while the hub
      // is silent.
      std::lock_guard<std::mutex> hold(mutex_);
      into->append(buffer, n);
    }
    changed_.notify_all();
  }
  CloseHandle(pipe);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\r\nb\nc" gives "a" and "b"; "c" waits for its line end.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("ALSA lib ", 0) != 0) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> HubProcess::OutLines() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return Lines(out_);
}

std::vector<std::string> HubProcess::ErrLines() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return Lines(err_);
}

bool HubProcess::WaitForLine(const std::string* stream, const std::string& line, std::chrono::milliseconds timeout,
                             bool prefix) const {
  std::unique_lock<std::mutex> hold(mutex_);
  // Checks the whole stream so far, before sleeping and after each wake, so a line that came
  // before the call counts, and a repeated call finds the same line again.
  return changed_.wait_for(hold, timeout, [&] {
    for (const std::string& l : Lines(*stream))
      if (prefix ? l.rfind(line, 0) == 0 : l == line) return true;
    return false;
  });
}

bool HubProcess::WaitForOutLine(const std::string& line, std::chrono::milliseconds timeout, bool prefix) const {
  return WaitForLine(&out_, line, timeout, prefix);
}

bool HubProcess::WaitForErrLine(const std::string& line, std::chrono::milliseconds timeout, bool prefix) const {
  return WaitForLine(&err_, line, timeout, prefix);
}

std::string HubProcess::Transcript() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return "--- stdout\n" + out_ + "--- stderr\n" + err_;
}

Finished RunHub(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  Finished f;
  {
    HubProcess hub(args);
    hub.CloseStdin();
    // After a timeout the join is skipped, as it would wait on the running hub; the lines so far
    // are kept and the destructor ends the process.
    if (const auto code = hub.Wait(timeout)) {
      f.exit_code = *code;
      hub.JoinOutput();  // the pipes end with the process
    }
    f.out = hub.OutLines();
    f.err = hub.ErrLines();
  }
  return f;
}

}  // namespace kotu::win
