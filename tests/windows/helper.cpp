// The other programs that the Windows tests need, in one small program that
// runs without the rest of Sorvel. Named schtasks.exe or net.exe it stands in
// for the system tool; otherwise the first argument says what to do.
//   spawn EVENT         starts "keep EVENT" on our own output, prints its id, ends
//   keep EVENT          waits until EVENT is set (at most a minute), then ends
//   hold FILE READY GO  opens FILE for its attributes alone, sharing everything
//                       (deletion too), sets READY, keeps it open until GO is set
//   hold-unshared FILE READY GO   the same, sharing nothing
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr DWORD kMostWait = 60000;  // a helper left behind ends by itself

std::wstring envOf(const wchar_t* name) {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

void appendTo(const std::wstring& path, const std::string& bytes) {
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD put = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
    CloseHandle(h);
}

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The file's bytes as they are; a UTF-16 text with its mark as UTF-8.
std::string readBack(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "(unreadable)";
    std::string data(1 << 20, '\0');
    DWORD got = 0;
    ReadFile(h, data.data(), static_cast<DWORD>(data.size()), &got, nullptr);
    CloseHandle(h);
    data.resize(got);
    if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xFF && static_cast<unsigned char>(data[1]) == 0xFE)
        return "(UTF-16)" + utf8(std::wstring(reinterpret_cast<const wchar_t*>(data.data() + 2), (data.size() - 2) / 2));
    return data;
}

// A system tool's stand-in: each call's arguments, one line, into
// SORVEL_STAND_IN_LOG, with the content of a definition file passed by
// "/XML"; the exit status from SORVEL_STAND_IN_STATUS.
int standIn(const std::wstring& tool, const std::vector<std::wstring>& args) {
    std::string line = utf8(tool);
    std::wstring xml;
    for (std::size_t i = 0; i < args.size(); ++i) {
        line += " " + utf8(args[i]);
        if (_wcsicmp(args[i].c_str(), L"/XML") == 0 && i + 1 < args.size()) xml = args[i + 1];
    }
    line += "\n";
    if (!xml.empty()) line += readBack(xml) + "\n";
    if (const std::wstring log = envOf(L"SORVEL_STAND_IN_LOG"); !log.empty()) appendTo(log, line);
    std::printf("%s stand-in\n", utf8(tool).c_str());
    return _wtoi(envOf(L"SORVEL_STAND_IN_STATUS").c_str());
}

bool waitFor(const std::wstring& name) {
    HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    if (!e) return false;
    const bool set = WaitForSingleObject(e, kMostWait) == WAIT_OBJECT_0;
    CloseHandle(e);
    return set;
}

int spawn(const std::wstring& self, const std::wstring& event) {
    std::wstring line = L"\"" + self + L"\" keep " + event;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    // Inherited: the program left behind holds our output open, as a
    // service woken up by a system tool does.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 2;
    std::printf("spawned %lu\n", pi.dwProcessId);
    std::fflush(stdout);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
}

int hold(const std::wstring& file, DWORD share, const std::wstring& ready, const std::wstring& go) {
    HANDLE h = CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 2;
    HANDLE r = OpenEventW(EVENT_MODIFY_STATE, FALSE, ready.c_str());
    if (!r) return 3;
    SetEvent(r);
    CloseHandle(r);
    waitFor(go);
    CloseHandle(h);
    return 0;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::wstring> args(argv + 1, argv + argc);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring name = self;
    name = name.substr(name.find_last_of(L'\\') + 1);
    if (_wcsicmp(name.c_str(), L"schtasks.exe") == 0) return standIn(L"schtasks", args);
    if (_wcsicmp(name.c_str(), L"net.exe") == 0) return standIn(L"net", args);
    if (args.size() == 2 && args[0] == L"spawn") return spawn(self, args[1]);
    if (args.size() == 2 && args[0] == L"keep") return waitFor(args[1]) ? 0 : 1;
    if (args.size() == 4 && args[0] == L"hold")
        return hold(args[1], FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, args[2], args[3]);
    if (args.size() == 4 && args[0] == L"hold-unshared") return hold(args[1], 0, args[2], args[3]);
    std::fprintf(stderr, "usage: spawn EVENT | keep EVENT | hold FILE READY GO | hold-unshared FILE READY GO\n");
    return 64;
}
