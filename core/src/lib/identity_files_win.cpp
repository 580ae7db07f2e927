#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/win_handle.hpp"
#include "lib/identity_files.hpp"

namespace qorvex::lib {

namespace {

IoError last_error() { return IoError::from_os(static_cast<int>(GetLastError())); }

// A protected DACL that grants the current user alone full access, inherited
// by every file and folder made below. The data folder normally lies in the
// user's own profile, whose ACL already keeps other users out; this keeps
// them out also where the folder's parent lets others in. When the
// descriptor cannot be built, files and folders take their parent's ACL.
class OwnerOnly {
public:
    OwnerOnly() {
        HANDLE raw = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return;
        const WinHandle token(raw);
        DWORD needed = 0;
        GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
        if (needed == 0) return;
        std::vector<std::uint64_t> buffer(needed / sizeof(std::uint64_t) + 1);
        if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), needed, &needed)) return;
        wchar_t* sid = nullptr;
        if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) return;
        const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
        LocalFree(sid);
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                  nullptr)) {
            descriptor_ = nullptr;
            return;
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    ~OwnerOnly() {
        if (descriptor_ != nullptr) LocalFree(descriptor_);
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    // For CreateFileW and CreateDirectoryW; null when there is no descriptor.
    SECURITY_ATTRIBUTES* attributes() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

    // Puts the owner-only DACL on a file that existed before (creation
    // attributes reach only new files). Best effort, like the mode on POSIX.
    void apply(HANDLE file) const {
        if (descriptor_ == nullptr) return;
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        if (!GetSecurityDescriptorDacl(descriptor_, &present, &dacl, &defaulted) || !present) return;
        (void)SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
    }

    // The same for a folder that existed before (the system hands the new
    // inherited entry on to what the folder holds; files with a protected
    // DACL of their own keep it). Best effort as well.
    void apply(const std::filesystem::path& folder) const {
        if (descriptor_ == nullptr) return;
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        if (!GetSecurityDescriptorDacl(descriptor_, &present, &dacl, &defaulted) || !present) return;
        // Setting it walks everything below: only when it is not so already.
        if (holds(folder, dacl)) return;
        const WinHandle handle(CreateFileW(folder.c_str(), READ_CONTROL | WRITE_DAC,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (handle.valid()) apply(handle.get());
    }

private:
    // Whether the folder's DACL is protected and grants what `wanted` does.
    static bool holds(const std::filesystem::path& folder, PACL wanted) {
        PSECURITY_DESCRIPTOR current = nullptr;
        PACL dacl = nullptr;
        if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &current) != ERROR_SUCCESS) {
            return false;
        }
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        bool same = dacl != nullptr && GetSecurityDescriptorControl(current, &control, &revision) &&
                    (control & SE_DACL_PROTECTED) != 0 && dacl->AceCount == wanted->AceCount;
        for (WORD i = 0; same && i < dacl->AceCount; ++i) {
            void* have = nullptr;
            void* want = nullptr;
            same = GetAce(dacl, i, &have) && GetAce(wanted, i, &want);
            if (!same) break;
            const auto* a = static_cast<const ACCESS_ALLOWED_ACE*>(have);
            const auto* b = static_cast<const ACCESS_ALLOWED_ACE*>(want);
            same = a->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && b->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
                   (a->Header.AceFlags & ~INHERITED_ACE) == b->Header.AceFlags && a->Mask == b->Mask &&
                   EqualSid(const_cast<DWORD*>(&a->SidStart), const_cast<DWORD*>(&b->SidStart));
        }
        LocalFree(current);
        return same;
    }

    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

IoResult<std::vector<std::uint8_t>> read_private_file(const std::filesystem::path& path) {
    // A folder cannot be opened this way (no FILE_FLAG_BACKUP_SEMANTICS).
    WinHandle file(CreateFileW(path.c_str(), GENERIC_READ | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.valid()) {
        // A file found open to others is narrowed to its owner, as writing it would.
        OwnerOnly().apply(file.get());
    } else if (GetLastError() == ERROR_ACCESS_DENIED) {
        // A file we may read but whose ACL we may not change: read all the same.
        file = WinHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    if (!file.valid()) return std::unexpected(last_error());
    std::vector<std::uint8_t> bytes;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) bytes.reserve(static_cast<std::size_t>(size.QuadPart));
    std::uint8_t chunk[16384];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.get(), chunk, sizeof chunk, &n, nullptr)) return std::unexpected(last_error());
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

IoResult<void> write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    OwnerOnly owner_only;
    WinHandle file(CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC, 0, owner_only.attributes(), CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid() && GetLastError() == ERROR_ACCESS_DENIED) {
        // A file we may write but whose ACL we may not change: written all the same.
        file = WinHandle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, owner_only.attributes(), CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    } else if (file.valid()) {
        owner_only.apply(file.get());
    }
    if (!file.valid()) return std::unexpected(last_error());

    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(file.get(), bytes.data() + done, chunk, &n, nullptr)) return std::unexpected(last_error());
        if (n == 0) return std::unexpected(IoError(ErrorKind::WriteZero, "failed to write whole buffer"));
        done += n;
    }
    // Closed here, so that a late write error is reported.
    if (!CloseHandle(file.release())) return std::unexpected(last_error());
    return {};
}

IoResult<void> create_data_dir(const std::filesystem::path& path) {
    if (path.empty()) return std::unexpected(IoError::from_os(ERROR_PATH_NOT_FOUND));
    OwnerOnly owner_only;
    const std::filesystem::path root = path.root_path();
    std::filesystem::path so_far;
    for (const auto& part : path) {
        so_far /= part;
        // The drive ("C:", "C:\") or share is there or not: nothing to make.
        if (so_far == root || so_far == path.root_name()) continue;
        if (CreateDirectoryW(so_far.c_str(), owner_only.attributes()) || GetLastError() == ERROR_ALREADY_EXISTS) {
            continue;
        }
        return std::unexpected(last_error());
    }
    // The last step may have met a file of that name.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::unexpected(IoError::from_os(ERROR_DIRECTORY));
    // A folder that was already there keeps its parent's ACL otherwise:
    // the web view, for one, may have made it before the set-up step.
    owner_only.apply(path);
    return {};
}

}  // namespace qorvex::lib
