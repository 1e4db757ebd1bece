// The Windows implementation of the platform layer's identity, text, files,
// processes and desktop actions. Text is UTF-8 inside, UTF-16 at every call.
#include "platform/windows_internal.h"
#include "platform/faults.h"

#include <fcntl.h>
#include <io.h>
#include <psapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

namespace sorvel::platform {
namespace win {

std::optional<std::wstring> wide(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    if (text.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::optional<std::string> narrow(std::wstring_view text) {
    if (text.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr,
                                      0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::string narrowLossy(std::wstring_view text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::optional<std::wstring> widePath(const std::string& path) {
    auto w = wide(path);
    if (!w) return std::nullopt;
    for (auto& c : *w)
        if (c == L'/') c = L'\\';
    if (w->starts_with(L"\\\\?\\") || w->starts_with(L"\\\\.\\")) return w;
    const bool drive = w->size() >= 3 && (*w)[1] == L':' && (*w)[2] == L'\\' &&
                       (((*w)[0] >= L'A' && (*w)[0] <= L'Z') || ((*w)[0] >= L'a' && (*w)[0] <= L'z'));
    const bool share = w->size() > 2 && (*w)[0] == L'\\' && (*w)[1] == L'\\' && (*w)[2] != L'\\';
    if (!drive && !share) return w;
    // Every absolute path in its "\\?\" form, which reaches beyond MAX_PATH
    // and takes each name exactly as it is; cleaned first, since that form
    // also takes "." and ".." as names.
    auto cleaned = wide(joinPath(path, ""));
    if (!cleaned) return std::nullopt;
    return drive ? L"\\\\?\\" + *cleaned : L"\\\\?\\UNC\\" + cleaned->substr(2);
}

std::string errorText(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    HMODULE http = nullptr;
    if (code >= 12000 && code < 13000 && (http = GetModuleHandleW(L"winhttp.dll"))) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    DWORD n = FormatMessageW(flags, http, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n && buf) {
        text = narrowLossy(std::wstring_view(buf, n));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
            text.pop_back();
    }
    if (buf) LocalFree(buf);
    if (text.empty()) text = "system error";
    return text + " (" + std::to_string(code) + ")";
}

Error sysError(const std::string& what, DWORD code) {
    if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) return Error::noSpace(what + ": " + errorText(code));
    return Error::plain(what + ": " + errorText(code));
}

MaybeError injected(std::string_view step, const std::string& path) {
    switch (faults::at(step, path)) {
        case faults::Fault::None: return {};
        case faults::Fault::Kill: TerminateProcess(GetCurrentProcess(), 137); for (;;) Sleep(INFINITE);
        case faults::Fault::Stop: return {};  // nothing here stops a process as SIGSTOP does
        case faults::Fault::NoSpace: return sysError(std::string(step) + " " + path, ERROR_DISK_FULL);
        case faults::Fault::Fail: break;
    }
    return sysError(std::string(step) + " " + path, ERROR_WRITE_FAULT);
}

// The current user's SID as text, once.
std::wstring userSid() {
    static const std::wstring sid = [] {
        std::wstring out;
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
        DWORD n = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &n);
        std::string buf(n, '\0');
        if (n && GetTokenInformation(token, TokenUser, buf.data(), n, &n)) {
            wchar_t* text = nullptr;
            if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
                out = text;
                LocalFree(text);
            }
        }
        CloseHandle(token);
        return out;
    }();
    return sid;
}

PrivateSecurity::PrivateSecurity(unsigned mode) {
    if ((mode & 077) != 0) return;
    const std::wstring sid = userSid();
    if (sid.empty()) return;
    // Protected: nothing inherited from the folder above; the user and the
    // system only, for this object and what is made inside it.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;SY)";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
        descriptor_ = nullptr;
        return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
}

PrivateSecurity::~PrivateSecurity() {
    if (descriptor_) LocalFree(descriptor_);
}

void unixTime(std::int64_t ticks, std::int64_t* sec, std::int32_t* nsec) {
    constexpr std::int64_t kEpochTicks = 116444736000000000LL;  // 1970-01-01 in ticks since 1601
    const std::int64_t t = ticks - kEpochTicks;
    std::int64_t s = t / 10000000, r = t % 10000000;
    if (r < 0) {
        r += 10000000;
        --s;
    }
    *sec = s;
    *nsec = static_cast<std::int32_t>(r * 100);
}

}  // namespace win

using namespace win;

// ------------------------------------------------------------------ identity

std::string_view systemName() { return "windows"; }
std::string_view processorName() { return "amd64"; }

std::string getEnv(const std::string& name) {
    auto w = wide(name);
    if (!w || w->empty()) return {};
    std::wstring buf(256, L'\0');
    for (;;) {
        SetLastError(0);
        DWORD n = GetEnvironmentVariableW(w->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return narrowLossy(buf);
        }
        buf.resize(n);
    }
}

void setEnv(const std::string& name, const std::string& value) {
    auto n = wide(name), v = wide(value);
    if (n && v) SetEnvironmentVariableW(n->c_str(), v->c_str());
}

void unsetEnv(const std::string& name) {
    if (auto n = wide(name)) SetEnvironmentVariableW(n->c_str(), nullptr);
}

std::string homeDir() {
    std::string home = getEnv("USERPROFILE");
    if (!home.empty()) return home;
    const std::string drive = getEnv("HOMEDRIVE"), path = getEnv("HOMEPATH");
    return drive.empty() || path.empty() ? std::string() : drive + path;
}

std::string tempDir() {
    // As the system chooses it (TMP, else TEMP, made absolute), read here
    // because the system's own call stops at MAX_PATH. Without either it
    // would answer with the user's profile or the Windows folder, which are
    // no temporary folders to measure.
    std::string value = getEnv("TMP");
    if (value.empty()) value = getEnv("TEMP");
    auto w = widePath(value);
    if (value.empty() || !w) return {};
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFullPathNameW(w->c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) return {};
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.assign(n, L'\0');  // the answer is the size it needs
    }
    if (full.starts_with(L"\\\\?\\UNC\\")) full.replace(0, 8, L"\\\\");
    else if (full.starts_with(L"\\\\?\\")) full.erase(0, 4);
    while (full.size() > 3 && full.back() == L'\\') full.pop_back();
    auto path = narrow(full);
    auto wp = path ? widePath(*path) : std::nullopt;
    const DWORD attrs = wp ? GetFileAttributesW(wp->c_str()) : INVALID_FILE_ATTRIBUTES;
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return *path;
}

std::string computerName() {
    // The host name as the user set it, in its own case and length; the
    // NetBIOS name is an upper-case short form of it.
    for (auto kind : {ComputerNameDnsHostname, ComputerNameNetBIOS}) {
        DWORD n = 0;
        GetComputerNameExW(kind, nullptr, &n);
        if (n == 0) continue;
        std::wstring buf(n, L'\0');
        if (!GetComputerNameExW(kind, buf.data(), &n)) continue;
        buf.resize(n);
        if (auto name = narrow(buf); name && !name->empty()) return *name;
    }
    return {};
}

namespace {
std::string modulePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf).value_or(std::string());
        }
        if (buf.size() > 32768) return {};
        buf.resize(buf.size() * 2);
    }
}
}  // namespace

std::string executablePath() {
    // The console companion (Sorvel.com) runs the same program for a console;
    // the program itself, which is installed and started, is the .exe beside it.
    std::string path = modulePath();
    if (path.size() > 4 && _stricmp(path.c_str() + path.size() - 4, ".com") == 0) {
        const std::string gui = path.substr(0, path.size() - 4) + ".exe";
        auto w = widePath(gui);
        const DWORD attrs = w ? GetFileAttributesW(w->c_str()) : INVALID_FILE_ATTRIBUTES;
        if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return gui;
    }
    return path;
}

std::int64_t processId() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

std::vector<std::string> programArguments(int, char**) {
    // main's argv is in the ANSI code page; the wide command line is not.
    std::vector<std::string> out;
    int n = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!argv) return out;
    for (int i = 1; i < n; ++i) out.push_back(narrowLossy(argv[i]));
    LocalFree(argv);
    return out;
}

void useParentConsole() {
    // Lines end in a line feed alone, as on every system; the C runtime
    // would make each one CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    auto usable = [](DWORD which) {
        HANDLE h = GetStdHandle(which);
        return h && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
    };
    // Output that is redirected or piped already goes where it should.
    if (usable(STD_OUTPUT_HANDLE) && usable(STD_ERROR_HANDLE)) return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    if (!usable(STD_OUTPUT_HANDLE) && std::freopen("CONOUT$", "w", stdout)) std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (!usable(STD_ERROR_HANDLE) && std::freopen("CONOUT$", "w", stderr)) std::setvbuf(stderr, nullptr, _IONBF, 0);
    std::cout.clear();
    std::cerr.clear();
}

// ----------------------------------------------------------------- time

CivilTime localTime(std::chrono::system_clock::time_point t) {
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100 +
                       116444736000000000LL;
    FILETIME ft{static_cast<DWORD>(ticks & 0xffffffff), static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
    SYSTEMTIME utc{}, local{};
    if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return {};
    return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

// --------------------------------------------------------------------- paths

char pathSeparator() { return '\\'; }

namespace {

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isSep(char c) { return c == '\\' || c == '/'; }

// The part of a path that ".." never climbs above: "C:\", "C:" (the current
// folder of drive C, a different place from its root) or "\\server\share\".
std::size_t volumeLength(std::string_view p) {
    if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return p.size() >= 3 && isSep(p[2]) ? 3 : 2;
    if (p.size() >= 3 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2])) {
        std::size_t server = p.find_first_of("\\/", 2);
        if (server == std::string_view::npos) return p.size();
        std::size_t share = p.find_first_of("\\/", server + 1);
        return share == std::string_view::npos ? p.size() : share + 1;
    }
    return 0;
}

}  // namespace

// "C:" alone is relative: it names the current folder of drive C.
bool isAbsolutePath(std::string_view path) { return volumeLength(path) >= 3; }

std::string joinPath(std::string_view base, std::string_view name) {
    std::string joined;
    if (base.empty()) joined = name;
    else if (name.empty()) joined = base;
    else joined = std::string(base) + "\\" + std::string(name);
    if (joined.empty()) return joined;
    for (char& c : joined)
        if (c == '/') c = '\\';
    const std::size_t vol = volumeLength(joined);
    std::string head = joined.substr(0, vol);
    if (vol > 3 && head.back() != '\\') head += '\\';  // "\\server\share" alone
    std::string rest = joined.substr(vol);
    if (vol == 0) return cleanLexically(rest, '\\');
    // Below a root the rest is relative to it, however many separators follow.
    if (head.back() == '\\') {
        const std::size_t first = rest.find_first_not_of('\\');
        rest.erase(0, first == std::string::npos ? rest.size() : first);
    }
    std::string cleaned = cleanLexically(rest, '\\');
    if (cleaned == ".") return head;
    // Below a root, ".." at the front has nowhere to go.
    while (head.back() == '\\' && (cleaned == ".." || cleaned.starts_with("..\\")))
        cleaned = cleaned.size() > 2 ? cleaned.substr(3) : std::string();
    return cleaned.empty() ? head : head + cleaned;
}

// --------------------------------------------------------------------- files

MaybeError makeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) return Error::plain("mkdir: empty path");
    auto w = widePath(path);
    if (!w) return Error::plain("mkdir " + path + ": not a valid name");
    DWORD attrs = GetFileAttributesW(w->c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
        return Error::plain("mkdir " + path + ": not a folder");
    }
    const std::size_t vol = volumeLength(path);
    auto slash = path.find_last_of("\\/");
    if (slash != std::string::npos && slash >= vol && slash > 0) {
        if (auto err = makeDirs(path.substr(0, slash == vol - 1 ? slash + 1 : slash), mode)) return err;
    }
    PrivateSecurity security(mode);
    if (!CreateDirectoryW(w->c_str(), security.attributes()) && GetLastError() != ERROR_ALREADY_EXISTS)
        return sysError("mkdir " + path);
    return {};
}

Result<std::string> readFile(const std::string& path) {
    auto w = widePath(path);
    if (!w) return Error::plain("open " + path + ": not a valid name");
    Handle h(CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return sysError("open " + path);
    std::string data;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return sysError("read " + path);
        if (n == 0) break;
        data.append(buf, n);
    }
    return data;
}

namespace {

bool writeAllTo(HANDLE h, std::string_view data) {
    while (!data.empty()) {
        DWORD put = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
        if (!WriteFile(h, data.data(), chunk, &put, nullptr)) return false;
        data.remove_prefix(put);
    }
    return true;
}

}  // namespace

MaybeError writeFile(const std::string& path, std::string_view data, unsigned mode) {
    if (auto err = injected(faults::kWrite, path)) return err;
    static std::atomic<unsigned> serial{0};
    const std::string temp = path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial++);
    auto wt = widePath(temp), wp = widePath(path);
    if (!wt || !wp) return Error::plain("open " + path + ": not a valid name");
    PrivateSecurity security(mode);
    Handle h(CreateFileW(wt->c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return sysError("open " + path);
    auto fail = [&](const char* what) {
        const DWORD e = GetLastError();
        h.reset();
        DeleteFileW(wt->c_str());
        return sysError(what + (" " + path), e);
    };
    if (!writeAllTo(h.get(), data)) return fail("write");
    if (!FlushFileBuffers(h.get())) return fail("write");
    h.reset();
    if (!MoveFileExW(wt->c_str(), wp->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return fail("write");
    return {};
}

MaybeError createNewFile(const std::string& path, unsigned mode) {
    auto w = widePath(path);
    if (path.empty() || !w) return Error::plain("create: bad path");
    PrivateSecurity security(mode);
    Handle h(CreateFileW(w->c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return sysError("create " + path);
    return {};
}

MaybeError removeFile(const std::string& path) {
    if (auto err = injected(faults::kRemove, path)) return err;
    auto w = widePath(path);
    if (!w) return Error::plain("remove " + path + ": not a valid name");
    if (!DeleteFileW(w->c_str())) return sysError("remove " + path);
    return {};
}

MaybeError renameFile(const std::string& from, const std::string& to) {
    if (auto err = injected(faults::kRename, from)) return err;
    auto f = widePath(from), t = widePath(to);
    if (!f || !t) return Error::plain("rename " + from + " " + to + ": not a valid name");
    // Windows refuses to replace a file that is open or running; renaming a
    // running program aside is allowed, which the update's swap relies on.
    if (!MoveFileExW(f->c_str(), t->c_str(), MOVEFILE_REPLACE_EXISTING)) return sysError("rename " + from + " " + to);
    return {};
}

ProgramSwap replaceProgram(const std::string& fresh, const std::string& target, const std::string& old) {
    ProgramSwap swap;
    // A running program cannot be replaced, only moved aside: the gap
    // between the two moves is closed by the recovery at every start.
    (void)removeFile(old);
    swap.oldKept = !renameFile(target, old);
    if ((swap.notInPlace = renameFile(fresh, target))) {
        if (swap.oldKept && !renameFile(old, target)) swap.oldKept = false;
    }
    return swap;
}

MaybeError setMode(const std::string& path, unsigned mode) {
    // Windows keeps no mode; the one bit it has is read-only.
    auto w = widePath(path);
    if (!w) return Error::plain("chmod " + path + ": not a valid name");
    DWORD attrs = GetFileAttributesW(w->c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return sysError("chmod " + path);
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    DWORD want = (mode & 0222) ? (attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) : (attrs | FILE_ATTRIBUTE_READONLY);
    if (want == 0) want = FILE_ATTRIBUTE_NORMAL;
    if (want != attrs && !SetFileAttributesW(w->c_str(), want)) return sysError("chmod " + path);
    return {};
}

Result<std::int64_t> fileSize(const std::string& path) {
    auto w = widePath(path);
    if (!w) return Error::plain("stat " + path + ": not a valid name");
    Handle h(CreateFileW(w->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return sysError("stat " + path);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h.get(), &size)) return sysError("stat " + path);
    return static_cast<std::int64_t>(size.QuadPart);
}

AppendFile::AppendFile(AppendFile&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
    if (this != &o) {
        if (handle_ != -1) CloseHandle(handleOf(handle_));
        handle_ = o.handle_;
        path_ = std::move(o.path_);
        o.handle_ = -1;
    }
    return *this;
}

AppendFile::~AppendFile() {
    if (handle_ != -1) CloseHandle(handleOf(handle_));
}

Result<AppendFile> AppendFile::open(const std::string& path, unsigned mode) {
    auto w = widePath(path);
    if (!w) return Error::plain("open " + path + ": not a valid name");
    PrivateSecurity security(mode);
    HANDLE h = CreateFileW(w->c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           security.attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return sysError("open " + path);
    AppendFile file(valueOf(h));
    file.path_ = path;
    return file;
}

Result<AppendFile> AppendFile::create(const std::string& path, unsigned mode) {
    if (auto err = injected(faults::kCreate, path)) return *err;
    auto w = widePath(path);
    if (!w) return Error::plain("create " + path + ": not a valid name");
    PrivateSecurity security(mode);
    HANDLE h = CreateFileW(w->c_str(), GENERIC_WRITE | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           security.attributes(), CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return sysError("create " + path);
    AppendFile file(valueOf(h));
    file.path_ = path;
    return file;
}

MaybeError AppendFile::finish() {
    if (handle_ == -1) return Error::plain("close: not open");
    HANDLE h = handleOf(handle_);
    handle_ = -1;
    MaybeError failed = injected(faults::kSync, path_);
    if (!failed && !FlushFileBuffers(h)) failed = sysError("sync " + path_);
    if (!failed) failed = injected(faults::kClose, path_);
    if (!CloseHandle(h) && !failed) failed = sysError("close " + path_);
    return failed;
}

MaybeError AppendFile::append(std::string_view data) {
    if (auto err = injected(faults::kWrite, path_)) return err;
    // One write call, so that lines of several processes never interleave.
    DWORD put = 0;
    if (handle_ == -1) return Error::plain("write: file not open");
    LARGE_INTEGER end{};
    SetFilePointerEx(handleOf(handle_), end, nullptr, FILE_END);
    if (!WriteFile(handleOf(handle_), data.data(), static_cast<DWORD>(data.size()), &put, nullptr)) return sysError("write " + path_);
    if (put != data.size()) return Error::plain("write: short write");
    return {};
}

// ----------------------------------------------------------------- processes

namespace {

bool fileExists(const std::wstring& w) {
    DWORD a = GetFileAttributesW(w.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool hasExtension(const std::string& name) {
    const auto dot = name.rfind('.');
    const auto sep = name.find_last_of("\\/");
    return dot != std::string::npos && (sep == std::string::npos || dot > sep);
}

std::vector<std::string> executableExtensions() {
    std::string pathext = getEnv("PATHEXT");
    if (pathext.empty()) pathext = ".COM;.EXE;.BAT;.CMD";
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= pathext.size()) {
        std::size_t j = pathext.find(';', i);
        if (j == std::string::npos) j = pathext.size();
        if (j > i) out.push_back(pathext.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// One argument as CommandLineToArgvW and the C runtime read it back.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The environment of a child: ours, with the launch's values set over it;
// names compare without regard to case, as Windows does.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& overrides) {
    struct NoCase {
        bool operator()(const std::wstring& a, const std::wstring& b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
    };
    std::map<std::wstring, std::wstring, NoCase> vars;
    if (wchar_t* env = GetEnvironmentStringsW()) {
        for (const wchar_t* e = env; *e; e += wcslen(e) + 1) {
            std::wstring entry(e);
            // "=C:=C:\x" entries keep each drive's current folder; the name
            // starts after the first character.
            const auto eq = entry.find(L'=', 1);
            if (eq == std::wstring::npos) continue;
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        FreeEnvironmentStringsW(env);
    }
    for (const auto& [k, v] : overrides) {
        auto wk = wide(k), wv = wide(v);
        if (wk && wv && !wk->empty()) vars[*wk] = *wv;
    }
    std::wstring block;
    for (const auto& [k, v] : vars) {
        block += k;
        block += L'=';
        block += v;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

Result<std::wstring> resolveProgram(const std::string& program) {
    std::string found = findOnPath(program);
    if (found.empty()) return Error::plain("could not start " + program + ": not found on PATH");
    auto w = wide(found);
    if (!w) return Error::plain("could not start " + program + ": not a valid name");
    return *w;
}

// Inheritable handles reach every child started meanwhile; one start at a
// time keeps each child's pipes its own.
std::mutex startLock;

struct Started {
    Handle process;
    DWORD pid = 0;
};

Result<Started> start(const Launch& launch, DWORD flags, HANDLE in, HANDLE out, bool hidden) {
    auto app = resolveProgram(launch.program);
    if (!app) return app.error();
    std::wstring line;
    appendQuoted(line, *app);
    for (const auto& a : launch.args) {
        auto w = wide(a);
        if (!w) return Error::plain("could not start " + launch.program + ": an argument is not valid text");
        appendQuoted(line, *w);
    }
    std::wstring env = environmentBlock(launch.env);
    std::optional<std::wstring> dir;
    if (!launch.workDir.empty()) {
        dir = wide(launch.workDir);  // a current folder takes the plain form only
        if (!dir) return Error::plain("could not start " + launch.program + ": bad folder");
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (hidden) {
        si.dwFlags |= STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
    }
    const bool redirect = in || out;
    if (redirect) {
        si.dwFlags |= STARTF_USESTDHANDLES;
        si.hStdInput = in;
        si.hStdOutput = out;
        si.hStdError = out;
    }
    PROCESS_INFORMATION pi{};
    // A .bat or .cmd file runs through the command interpreter, which
    // CreateProcessW starts itself when no application name is given.
    std::lock_guard g(startLock);
    if (in) SetHandleInformation(in, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    if (out) SetHandleInformation(out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    const BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, redirect ? TRUE : FALSE,
                                   flags | CREATE_UNICODE_ENVIRONMENT, env.data(), dir ? dir->c_str() : nullptr, &si, &pi);
    const DWORD err = GetLastError();
    if (in) SetHandleInformation(in, HANDLE_FLAG_INHERIT, 0);
    if (out) SetHandleInformation(out, HANDLE_FLAG_INHERIT, 0);
    if (!ok) return sysError("could not start " + launch.program, err);
    CloseHandle(pi.hThread);
    Started s;
    s.process = Handle(pi.hProcess);
    s.pid = pi.dwProcessId;
    return s;
}

Handle nullDevice(bool write) {
    return Handle(CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
}

int exitCodeOf(HANDLE process) {
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) return -1;
    // A crash ends with an NTSTATUS code such as 0xC0000005, which reads as
    // a negative status: a failure, like any status but 0.
    return static_cast<int>(code);
}

}  // namespace

std::string findOnPath(const std::string& name) {
    if (name.empty()) return {};
    const auto exts = executableExtensions();
    auto tryPath = [&](const std::string& p) -> std::string {
        auto w = widePath(p);
        if (!w) return {};
        if (hasExtension(p) && fileExists(*w)) return p;
        for (const auto& e : exts) {
            auto we = widePath(p + e);
            if (we && fileExists(*we)) return p + e;
        }
        return {};
    };
    if (name.find_first_of("\\/") != std::string::npos) return tryPath(name);
    std::string path = getEnv("PATH");
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find(';', i);
        if (j == std::string::npos) j = path.size();
        std::string dir = path.substr(i, j - i);
        i = j + 1;
        if (dir.empty()) continue;
        if (auto found = tryPath(joinPath(dir, name)); !found.empty()) return found;
    }
    return {};
}

Result<ProcessOutcome> runAndWait(const Launch& launch) { return runAndWait(launch, std::string_view{}); }

namespace {

std::atomic<long long> childTimeLimitMs{30000};

std::string childTimedOut(const std::string& program, std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return program + " did not finish within " + span + " and was ended";
}

// Our end of a child's output, read without blocking: the child's own end
// may live on in a program that the child started (a service the tool woke
// up), which keeps the pipe open long after the child itself has ended.
struct OutputPipe {
    Handle ours, theirs;
};

Result<OutputPipe> outputPipe() {
    static std::atomic<unsigned> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\sorvel-out-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial++) + L"-" + std::to_wstring(GetTickCount64());
    OutputPipe p;
    // The first instance, inbound only, local only: nobody else can have
    // made it first or join it.
    p.ours = Handle(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                     65536, 0, nullptr));
    if (!p.ours.valid()) return sysError("pipe");
    p.theirs = Handle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!p.theirs.valid()) return sysError("pipe");
    return p;
}

// A read in flight owns its buffer and its OVERLAPPED until the system is
// done with them.
struct PipeRead {
    OVERLAPPED ov{};
    Handle event;
    char buf[65536];
};

// Reads the child's output until the child has ended, then takes what it
// left in the pipe and stops, whoever else still holds the other end.
// False when the time limit passed first.
bool collectOutput(HANDLE pipe, HANDLE process, std::chrono::steady_clock::time_point deadline, std::string* output) {
    auto* r = new PipeRead;
    r->event = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    r->ov.hEvent = r->event.get();
    bool pending = false, open = true, ended = false;
    auto finishRead = [&](bool wait) {
        DWORD n = 0;
        if (GetOverlappedResult(pipe, &r->ov, &n, wait ? TRUE : FALSE)) {
            output->append(r->buf, n);
        } else if (GetLastError() == ERROR_IO_INCOMPLETE) {
            return false;
        } else {
            open = false;  // the other end is closed, or the read was cancelled
        }
        pending = false;
        return true;
    };
    // Cancels a read still in flight. Should the system never finish it, its
    // memory is let go of rather than freed under it.
    auto stop = [&](bool result) {
        if (pending) {
            CancelIoEx(pipe, &r->ov);
            if (WaitForSingleObject(r->event.get(), 5000) == WAIT_OBJECT_0) finishRead(false);
        }
        if (!pending) delete r;
        return result;
    };
    for (;;) {
        while (open && !pending) {
            ResetEvent(r->event.get());
            DWORD n = 0;
            if (::ReadFile(pipe, r->buf, sizeof r->buf, &n, &r->ov)) {
                output->append(r->buf, n);
                continue;
            }
            if (GetLastError() == ERROR_IO_PENDING) pending = true;
            else open = false;
        }
        if (ended) {
            // What the child wrote before it ended is in the pipe already.
            DWORD avail = 0;
            if (pending && finishRead(false)) continue;
            if (pending && PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr) && avail > 0 &&
                WaitForSingleObject(r->event.get(), 1000) == WAIT_OBJECT_0) {
                finishRead(true);
                continue;
            }
            return stop(true);
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        if (ms <= 0) return stop(false);
        if (!open) return stop(WaitForSingleObject(process, static_cast<DWORD>(std::min<long long>(ms, 0x7ffffffe))) == WAIT_OBJECT_0);
        HANDLE waits[2] = {process, r->event.get()};
        const DWORD w = WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(std::min<long long>(ms, 0x7ffffffe)));
        if (w == WAIT_OBJECT_0) ended = true;
        else if (w == WAIT_OBJECT_0 + 1) finishRead(true);
        else if (w != WAIT_TIMEOUT) return stop(false);
    }
}

}  // namespace

namespace win {
std::chrono::milliseconds setChildTimeLimit(std::chrono::milliseconds limit) {
    return std::chrono::milliseconds(childTimeLimitMs.exchange(limit.count()));
}
}  // namespace win

Result<ProcessOutcome> runAndWait(const Launch& launch, std::string_view input) {
    const auto limit = std::chrono::milliseconds(childTimeLimitMs.load());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pipe = outputPipe();
    if (!pipe) return pipe.error();
    HANDLE inRead = nullptr, inWrite = nullptr;
    Handle inR, inW;
    const bool feed = !input.empty();
    if (feed) {
        if (!CreatePipe(&inRead, &inWrite, nullptr, 0)) return sysError("pipe");
        inR = Handle(inRead);
        inW = Handle(inWrite);
    } else {
        inR = nullDevice(false);
    }
    auto started = start(launch, CREATE_NO_WINDOW, inR.get(), pipe->theirs.get(), true);
    pipe->theirs.reset();
    inR.reset();
    if (!started) return started.error();

    // Fed from a task of its own, so a child that writes a lot before it
    // reads can never block us both. It owns its copy and its handle, and is
    // let go if the child ends without reading everything.
    std::thread writer;
    if (feed) {
        writer = std::thread([h = inW.release(), data = std::string(input)] {
            writeAllTo(h, data);
            CloseHandle(h);
        });
    }
    ProcessOutcome outcome;
    const bool finished = collectOutput(pipe->ours.get(), started->process.get(), deadline, &outcome.output);
    if (!finished) {
        TerminateProcess(started->process.get(), 1);
        WaitForSingleObject(started->process.get(), 5000);
    }
    if (writer.joinable()) writer.detach();
    if (!finished) return Error::plain(childTimedOut(launch.program, limit));
    outcome.exitStatus = exitCodeOf(started->process.get());
    return outcome;
}

namespace {
std::mutex programsLock;
// The handles of the programs started by startProgram, until waited for: a
// process id alone could name another process once the first has gone.
std::map<std::int64_t, HANDLE> programs;
}  // namespace

Result<StartedProgram> startProgram(const Launch& launch) {
    Handle in = nullDevice(false), out = nullDevice(true);
    auto started = start(launch, 0, in.get(), out.get(), false);
    if (!started) return started.error();
    std::lock_guard g(programsLock);
    programs[started->pid] = started->process.release();
    return StartedProgram{started->pid};
}

int waitForExit(const StartedProgram& program) {
    HANDLE h = nullptr;
    {
        std::lock_guard g(programsLock);
        auto it = programs.find(program.pid);
        if (it == programs.end()) return -1;
        h = it->second;
        programs.erase(it);
    }
    WaitForSingleObject(h, INFINITE);
    const int code = exitCodeOf(h);
    CloseHandle(h);
    return code;
}

std::vector<std::string> browsersOnPath() { return {}; }
bool browserNeedsNoSandbox() { return false; }
// Another account cannot read this user's processes' command lines.
bool commandLinesArePublic() { return false; }

MaybeError startDetached(const Launch& launch, bool newSession) {
    const DWORD flags = newSession ? (DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP) : DETACHED_PROCESS;
    auto started = start(launch, flags, nullptr, nullptr, false);
    if (!started) return started.error();
    return {};
}

void exitNow(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

// ---------------------------------------------------------- stack traces

namespace {

constexpr int kMaxFrames = 62;  // what CaptureStackBackTrace takes at most
thread_local void* thrownFrames[kMaxFrames];
thread_local int thrownCount = 0;

// Addresses as offsets into their module: the program carries no symbol
// table that the system can read, and an offset is what a map file resolves.
std::string describeFrames(void* const* frames, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        HMODULE module = nullptr;
        wchar_t name[MAX_PATH] = {};
        char line[64];
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCWSTR>(frames[i]), &module) &&
            GetModuleFileNameW(module, name, MAX_PATH)) {
            std::string m = narrowLossy(name);
            m = m.substr(m.find_last_of('\\') + 1);
            std::snprintf(line, sizeof line, "+0x%llx",
                          static_cast<unsigned long long>(static_cast<char*>(frames[i]) - reinterpret_cast<char*>(module)));
            if (i) out += '\n';
            out += m + line;
        } else {
            std::snprintf(line, sizeof line, "%p", frames[i]);
            if (i) out += '\n';
            out += line;
        }
    }
    return out;
}

}  // namespace

std::string stackTrace() {
    void* frames[kMaxFrames];
    const USHORT n = CaptureStackBackTrace(0, kMaxFrames, frames, nullptr);
    return describeFrames(frames, n);
}

std::string thrownStackTrace() { return describeFrames(thrownFrames, thrownCount); }

}  // namespace sorvel::platform

// The linker sends every C++ throw here first (--wrap=__cxa_throw): the stack
// is noted while the thrower's frames still exist.
extern "C" [[noreturn]] void __real___cxa_throw(void*, void*, void (*)(void*));
extern "C" [[noreturn]] void __wrap___cxa_throw(void* object, void* type, void (*destroy)(void*)) {
    sorvel::platform::thrownCount = CaptureStackBackTrace(0, sorvel::platform::kMaxFrames, sorvel::platform::thrownFrames, nullptr);
    __real___cxa_throw(object, type, destroy);
}

namespace sorvel::platform {

// ------------------------------------------------------------- rights

namespace win {

bool tokenIsAdmin(HANDLE token) {
    // A limited token is the filtered half of an administrator's pair: its
    // Administrators group is for denying only.
    TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
    DWORD n = 0;
    if (GetTokenInformation(token, TokenElevationType, &type, sizeof type, &n) && type == TokenElevationTypeLimited)
        return false;
    // Membership is asked of an impersonation token.
    HANDLE copy = nullptr;
    if (!DuplicateToken(token, SecurityIdentification, &copy)) return false;
    Handle owned(copy);
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    BOOL member = FALSE;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size) ||
        !CheckTokenMembership(owned.get(), sid, &member))
        return false;
    return member != FALSE;
}

}  // namespace win

bool isAdmin() {
    // From the token alone: no tool, no service that may be stopped.
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token)) return false;
    Handle owned(token);
    return tokenIsAdmin(owned.get());
}

// ----------------------------------------------------------- desktop actions

namespace {
MaybeError shellOpen(const std::string& target, const char* what) {
    auto w = wide(target);
    if (!w) return Error::plain(std::string("could not open ") + what + ": not valid text");
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = w->c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return sysError(std::string("could not open ") + what);
    return {};
}
}  // namespace

MaybeError openDefault(const std::string& address) { return shellOpen(address, "the address"); }

MaybeError openFolder(const std::string& path) { return shellOpen(path, "the folder"); }

void showError(const std::string& caption, const std::string& text) {
    auto c = wide(caption), t = wide(text);
    MessageBoxW(nullptr, t ? t->c_str() : nullptr, c ? c->c_str() : nullptr, MB_OK | MB_ICONERROR);
}

// ------------------------------------------------------------- memory

std::int64_t peakResidentBytes() {
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return 0;
    return static_cast<std::int64_t>(pmc.PeakWorkingSetSize);
}

}  // namespace sorvel::platform
