// Child processes for the Windows tests, run under Wine. Two kinds:
//  - Windows programs of the build (a path to an existing .exe): started
//    here with CreateProcessW, in a job that ends them with the test;
//  - the host's tools and servers (ffmpeg, ffprobe, nginx: a bare name or a
//    host path): started by the host bridge of tests/wine/wine_run.py, which
//    runs them on Linux and stops them by their process id. Paths that are
//    Wine's names of host files ("Z:\...") reach them as host paths.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "qortest/process.h"
#include "qortest/wait.h"

namespace qortest {
namespace {

using Clock = std::chrono::steady_clock;

// ---- Winsock, once ----

void EnsureWinsock() {
  static std::once_flag once;
  // call_once makes WSAStartup run a single time, even when several threads reach a socket call
  // first.
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// ---- the host bridge ----

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Padded Base64: each 3 bytes become 4 characters, a trailing single byte gives 2 characters and
// "==", and a trailing pair gives 3 characters and "=". For example "ab" (0x61 0x62) becomes
// "YWI=". An empty input gives an empty string.
std::string Base64(const std::string& in) {
  std::string out;
  size_t i = 0;
  // Only whole triples are taken here, because i + 2 < size needs three bytes left; the one or two
  // left over are handled below.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = uint8_t(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Takes 6 bits per alphabet character and emits a byte each time 8 bits are waiting. Any other
// character, '=' and line ends included, is skipped, so malformed input yields bytes without an
// error.
std::string Unbase64(const std::string& in) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    const char* p = std::strchr(kAlphabet, c);
    // strchr matches the string's own terminator when c is '\0', so that case has to be excluded
    // by hand.
    if (!p || c == '\0') continue;  // padding
    v = (v << 6) | static_cast<unsigned>(p - kAlphabet);
    bits += 6;
    // At most 13 bits are ever unread, so the bits that shift out of the top of v are never
    // needed.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

// One request line (fields already encoded) and its decoded reply fields,
// over a fresh connection to the bridge; empty when it cannot be reached.
std::vector<std::string> Bridge(const std::string& request) {
  EnsureWinsock();
  // The bridge's address comes from QOR_HOST_BRIDGE as "ip:port". If it is unset or has no colon,
  // the reply is empty, and callers treat that as no answer.
  const char* where = std::getenv("QOR_HOST_BRIDGE");
  if (!where) return {};
  std::string address = where;
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return {};
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(std::atoi(address.c_str() + colon + 1)));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
  std::vector<std::string> reply;
  // If the connection fails, the reply stays empty.
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string line = request + "\n";
    size_t sent = 0;
    // send may take only part of the line, so it is repeated until the whole request has gone out.
    while (sent < line.size()) {
      int n = ::send(s, line.data() + sent, static_cast<int>(line.size() - sent), 0);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    std::string in;
    char buf[65536];
    // Reads until the reply ends in a line feed or the bridge closes the connection.
    while (in.empty() || in.back() != '\n') {
      int n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    // Fields are separated by one blank each; an empty field stays in place.
    while (!in.empty() && (in.back() == '\n' || in.back() == '\r')) in.pop_back();
    // Each blank-separated piece is decoded on its own; for example "MA== MQ==" gives {"0", "1"},
    // and two blanks in a row give an empty field between them.
    size_t start = 0;
    for (;;) {
      const size_t blank = in.find(' ', start);
      reply.push_back(Unbase64(in.substr(start, blank == std::string::npos ? std::string::npos : blank - start)));
      if (blank == std::string::npos) break;
      start = blank + 1;
    }
  }
  ::closesocket(s);
  return reply;
}

// The environment changes as lists of encoded entries, each list closed by
// "@" so that an empty one keeps its place on the line.
std::string EnvPairs(const RunOptions& options) {
  std::string pairs;
  // Each "NAME=value" is encoded whole and joined with commas, which Base64 never produces. For
  // example {TZ: UTC0} gives "VFo9VVRDMA==@", and no changes give just "@".
  for (const auto& kv : options.env) pairs += (pairs.empty() ? "" : ",") + Base64(kv.first + "=" + kv.second);
  return pairs + "@";
}

// The same shape as EnvPairs, holding only the names to remove.
std::string UnsetNames(const RunOptions& options) {
  std::string names;
  for (const auto& name : options.unsetEnv) names += (names.empty() ? "" : ",") + Base64(name);
  return names + "@";
}

// ---- Windows programs ----

std::wstring Widen(const std::string& s) {
  // A zero-length input would make the size query below fail, so it returns early.
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
  return w;
}

// A path counts as a Windows program only if it ends in ".exe", in any case, and that file exists.
// A bare "ffprobe", or an .exe that is not there, goes to the host instead.
bool IsWindowsProgram(const std::string& path) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".exe" && ::GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The environment block of the child: ours with the options applied.
std::wstring EnvironmentBlock(const RunOptions& options) {
  std::vector<std::wstring> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  // The block is a run of null-terminated "NAME=value" strings closed by an empty one, so the loop
  // stops at the first empty string.
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) entries.emplace_back(p);
  ::FreeEnvironmentStringsW(block);
  auto drop = [&](const std::wstring& name) {
    for (auto it = entries.begin(); it != entries.end();) {
      // The name is compared with "=" appended and without regard to case, so dropping "PATH"
      // removes "Path=..." but leaves "PATHEXT=..." alone.
      if (_wcsnicmp(it->c_str(), (name + L"=").c_str(), name.size() + 1) == 0) {
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  };
  // Unsets are applied before sets, so a name that is both unset and set ends with the new value.
  for (const auto& name : options.unsetEnv) drop(Widen(name));
  for (const auto& kv : options.env) {
    drop(Widen(kv.first));
    entries.push_back(Widen(kv.first) + L"=" + Widen(kv.second));
  }
  std::wstring out;
  for (const auto& e : entries) out += e + L'\0';
  // The extra null closes the block, as CREATE_UNICODE_ENVIRONMENT expects.
  out += L'\0';
  return out;
}

// A job that kills its processes when the test process ends.
HANDLE KillOnCloseJob() {
  // Made once per test process, and its handle is never closed here, so the kill-on-close limit
  // takes effect when the process ends and the system closes the handle.
  static HANDLE job = [] {
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info);
    return j;
  }();
  return job;
}

struct Started {
  HANDLE process = nullptr;
  DWORD pid = 0;
};

Started StartWindows(const std::vector<std::string>& argv, const RunOptions& options, HANDLE in, HANDLE out,
                     HANDLE err) {
  std::wstring line = qor_platform::CommandLineOf(argv);
  std::wstring env = EnvironmentBlock(options);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  std::wstring cwd = Widen(options.cwd);
  // Handle inheritance must be on for the standard handles to reach the child. Starting it
  // suspended lets it join the job before it runs any code, so processes it starts are in the job
  // too.
  if (!::CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                        &env[0], cwd.empty() ? nullptr : cwd.c_str(), &si, &pi)) {
    // A failed start returns a Started whose process is null, which callers check.
    return {};
  }
  ::AssignProcessToJobObject(KillOnCloseJob(), pi.hProcess);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  return {pi.hProcess, pi.dwProcessId};
}

// Drains a pipe on a thread into `out`.
std::thread Drain(HANDLE pipe, std::string* out) {
  // The thread owns the read end and closes it. ReadFile fails once every write end is closed,
  // which happens when the child exits.
  return std::thread([pipe, out] {
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) out->append(buf, n);
    ::CloseHandle(pipe);
  });
}

RunResult RunWindows(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite, inRead, inWrite;
  ::CreatePipe(&outRead, &outWrite, &inherit, 0);
  ::CreatePipe(&errRead, &errWrite, &inherit, 0);
  ::CreatePipe(&inRead, &inWrite, &inherit, 0);
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  // After the start, this process closes its copies of the child's ends, so the drains end when
  // the child does.
  Started child = StartWindows(argv, options, inRead, outWrite, errWrite);
  ::CloseHandle(outWrite);
  ::CloseHandle(errWrite);
  ::CloseHandle(inRead);
  if (!child.process) {
    ::CloseHandle(outRead);
    ::CloseHandle(errRead);
    ::CloseHandle(inWrite);
    return result;
  }
  std::thread outThread = Drain(outRead, &result.out);
  std::thread errThread = Drain(errRead, &result.err);
  DWORD written = 0;
  // stdin is written in one call and then closed, so the child sees end of input.
  if (!options.stdinData.empty())
    ::WriteFile(inWrite, options.stdinData.data(), static_cast<DWORD>(options.stdinData.size()), &written, nullptr);
  ::CloseHandle(inWrite);
  // On timeout the child is killed with 137 and waited for, so the exit code read below is the one
  // from the kill.
  if (::WaitForSingleObject(child.process, static_cast<DWORD>(options.timeoutMs)) == WAIT_TIMEOUT) {
    result.timedOut = true;
    ::TerminateProcess(child.process, 137);
    ::WaitForSingleObject(child.process, INFINITE);
  }
  DWORD code = 0;
  ::GetExitCodeProcess(child.process, &code);
  ::CloseHandle(child.process);
  // The drains are joined only after the process has ended, so out and err hold all of its output.
  outThread.join();
  errThread.join();
  result.exitCode = static_cast<int>(code);
  return result;
}

RunResult RunOnHost(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  // The fields are the verb and then the encoded timeout, cwd, env list, unset list, stdin, and
  // each argument.
  std::string line = "run " + Base64(std::to_string(options.timeoutMs)) + " " + Base64(options.cwd) + " " +
                     EnvPairs(options) + " " + UnsetNames(options) + " " + Base64(options.stdinData);
  for (const auto& a : argv) line += " " + Base64(a);
  std::vector<std::string> reply = Bridge(line);
  // The reply fields are the exit code, a timed-out flag, stdout and stderr. Fewer than four means
  // the bridge could not be reached or cut its answer short.
  if (reply.size() < 4) {
    result.err = "the host bridge did not answer (QOR_HOST_BRIDGE)";
    return result;
  }
  result.exitCode = std::atoi(reply[0].c_str());
  result.timedOut = reply[1] == "1";
  result.out = reply[2];
  result.err = reply[3];
  return result;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return {};
  // An empty argv gives a default RunResult; otherwise IsWindowsProgram picks where argv[0] runs.
  return IsWindowsProgram(argv[0]) ? RunWindows(argv, options) : RunOnHost(argv, options);
}

// A Windows program of the build (the sample host's window, say) runs here,
// in the job that ends it with the test, its output in logPath: m_process
// is its handle. Every other child is a host process (servers, publishers):
// m_pid is its host process id, held by the bridge.
bool Child::Start(const std::vector<std::string>& argv, const std::string& logPath, const RunOptions& options) {
  // Stop comes first, so a Child never holds more than one process.
  Stop();
  if (argv.empty()) return false;
  if (IsWindowsProgram(argv[0])) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // With no log path, output goes to the NUL device, opened with OPEN_EXISTING; otherwise the
    // log file is created or truncated. stdout and stderr share one handle, and stdin reads from
    // NUL.
    const std::wstring logName = logPath.empty() ? L"NUL" : Widen(logPath);
    HANDLE log = ::CreateFileW(logName.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               logPath.empty() ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    Started child;
    if (log != INVALID_HANDLE_VALUE && in != INVALID_HANDLE_VALUE) child = StartWindows(argv, options, in, log, log);
    // The child has its own inherited copies, so this process's handles are closed whether or not
    // the start worked.
    if (log != INVALID_HANDLE_VALUE) ::CloseHandle(log);
    if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
    if (!child.process) return false;
    m_process = child.process;
    m_pid = static_cast<pid_t>(child.pid);
    m_status = -1;
    return true;
  }
  std::string line =
      "start " + Base64(logPath) + " " + Base64(options.cwd) + " " + EnvPairs(options) + " " + UnsetNames(options);
  for (const auto& a : argv) line += " " + Base64(a);
  std::vector<std::string> reply = Bridge(line);
  if (reply.empty()) return false;
  m_pid = std::atoi(reply[0].c_str());
  m_status = -1;
  // The reply's first field is the host process id; a value that is zero or negative becomes -1,
  // and Start reports failure.
  if (m_pid <= 0) m_pid = -1;
  return m_pid > 0;
}

bool Child::Running() {
  // A Windows program is polled on its handle. Once it has ended, Wait(0) records its status and
  // clears the handle and id, so later calls return false without asking again.
  if (m_process) {
    if (::WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT) return true;
    Wait(0);
    return false;
  }
  if (m_pid <= 0) return false;
  std::vector<std::string> reply = Bridge("running " + Base64(std::to_string(m_pid)));
  // Only a reply of "1" counts as running; any other reply, or none, is taken as ended.
  if (!reply.empty() && reply[0] == "1") return true;
  Wait(0);
  return false;
}

// Returns -1 while the child still runs, or when the bridge does not answer. A negative timeout
// becomes 0 for a Windows program but is passed unchanged to the bridge. Once collected, m_status
// is kept, and later calls return it.
int Child::Wait(int timeoutMs) {
  if (m_process) {
    if (::WaitForSingleObject(m_process, static_cast<DWORD>(timeoutMs < 0 ? 0 : timeoutMs)) == WAIT_TIMEOUT) {
      return -1;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(m_process, &code);
    ::CloseHandle(m_process);
    m_process = nullptr;
    m_status = static_cast<int>(code);
    m_pid = -1;
    return m_status;
  }
  if (m_pid <= 0) return m_status;
  std::vector<std::string> reply =
      Bridge("wait " + Base64(std::to_string(m_pid)) + " " + Base64(std::to_string(timeoutMs)));
  if (reply.empty()) return -1;
  const int code = std::atoi(reply[0].c_str());
  // The bridge answers -1 for a process that has not ended yet, so the id is kept for a later
  // call.
  if (code == -1) return -1;
  m_status = code;
  m_pid = -1;
  return m_status;
}

int Child::Stop(int graceMs) {
  // A Windows program has no signal to ask it to end: it is ended at once,
  // with the code a SIGKILL gives on Linux, unless it already has.
  if (m_process) {
    // Checking first means a program that has already ended keeps its own exit code instead of
    // 137.
    if (::WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT) ::TerminateProcess(m_process, 137);
    ::WaitForSingleObject(m_process, INFINITE);
    return Wait(0);
  }
  if (m_pid <= 0) return m_status;
  std::vector<std::string> reply =
      Bridge("stop " + Base64(std::to_string(m_pid)) + " " + Base64(std::to_string(graceMs)));
  // The id is cleared even when the bridge gives no answer; the status is then -1.
  m_status = reply.empty() ? -1 : std::atoi(reply[0].c_str());
  m_pid = -1;
  return m_status;
}

int FreePort() {
  EnsureWinsock();
  // Binds to loopback with port 0 from the zeroed address, so the system picks a port; getsockname
  // reads it back before the socket is closed. It returns -1 if no socket or no bind.
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = -1;
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::closesocket(s);
  return port;
}

bool WaitForPort(int port, int timeoutMs) {
  EnsureWinsock();
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Tries a loopback connection every 20 ms; it fails until something listens on the port or the
  // deadline passes.
  while (Clock::now() < deadline) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(port));
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::closesocket(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace qortest
