// Helpers shared by the Windows files of the platform layer; never included
// from outside platform/.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace sorvel::platform::win {

// UTF-8 to UTF-16; nothing for text that is not valid UTF-8 or holds a NUL,
// so that no malformed name can turn into another one.
std::optional<std::wstring> wide(std::string_view text);
// UTF-16 to UTF-8; nothing for a lone surrogate, for the same reason.
std::optional<std::string> narrow(std::wstring_view text);
// Lossy, for messages only.
std::string narrowLossy(std::wstring_view text);

// A path for the W functions: "/" as "\", and an absolute one cleaned and
// in its "\\?\" form, whatever its length.
std::optional<std::wstring> widePath(const std::string& path);

// The system's text for an error code, with the code itself.
std::string errorText(DWORD code);
Error sysError(const std::string& what, DWORD code = GetLastError());

// One path element, so that nothing asked of a folder reaches outside it.
// ":" would name an alternate data stream of the entry, "\" and "/" another
// folder.
bool plainName(std::string_view name);
Error badName(std::string_view name);
// A status of the native calls (NTSTATUS) as an error.
Error ntError(const std::string& what, long status);

inline constexpr ULONG kOpenExisting = 1;  // FILE_OPEN
inline constexpr ULONG kCreateNew = 2;     // FILE_CREATE
// Opens, or with kCreateNew creates, `name` inside the open folder `dir`,
// never through a path again and never through a reparse point.
HANDLE openAt(HANDLE dir, std::string_view name, ACCESS_MASK access, ULONG share, ULONG options, LONG* status,
              ULONG disposition = kOpenExisting, PSECURITY_DESCRIPTOR security = nullptr);

// A test's failure point on this step (faults.h): the error it fails
// with, or the end of the process, as a power cut would end it.
MaybeError injected(std::string_view step, const std::string& path);

// The current user's SID in its text form; empty when it cannot be told.
std::wstring userSid();

// A handle closed when it goes.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(Handle&& o) noexcept : h_(o.release()) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = o.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }
    void reset() {
        if (valid()) CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

inline HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
inline std::intptr_t valueOf(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

// A security descriptor that lets only the current user (and the system) in,
// for the files that the Linux build gives mode 0700 / 0600; null when the
// mode leaves others some access or the descriptor cannot be made.
class PrivateSecurity {
public:
    explicit PrivateSecurity(unsigned mode);
    ~PrivateSecurity();
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;
    SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// How long a console tool may run before it is ended and its step fails
// (30 s); tests set a shorter one. Gives back the limit it replaces.
std::chrono::milliseconds setChildTimeLimit(std::chrono::milliseconds limit);

// Whether a token carries administrator rights: not a limited (filtered)
// token, and the Administrators group enabled in it.
bool tokenIsAdmin(HANDLE token);

// Unix seconds and nanoseconds from the system's 100 ns ticks since 1601.
void unixTime(std::int64_t ticks, std::int64_t* sec, std::int32_t* nsec);

}  // namespace sorvel::platform::win
