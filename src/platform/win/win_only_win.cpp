// Windows: the current user's access list for a file; the creation flags of an engine.
#include "platform/win_only.h"

// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <aclapi.h>

#include <memory>
#include <vector>

namespace orvik::platform {

bool restrictToCurrentUser(const std::filesystem::path& file, std::string& error) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        error = "OpenProcessToken failed: " + std::to_string(GetLastError());
        return false;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size ? size : 1);
    const bool known = size && GetTokenInformation(token, TokenUser, user.data(), size, &size);
    const DWORD tokenError = GetLastError();
    CloseHandle(token);
    if (!known) {
        error = "GetTokenInformation failed: " + std::to_string(tokenError);
        return false;
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = FILE_ALL_ACCESS;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    access.Trustee.ptstrName = static_cast<LPWSTR>(sid);
    PACL list = nullptr;
    DWORD code = SetEntriesInAclW(1, &access, nullptr, &list);
    if (code != ERROR_SUCCESS) {
        error = "SetEntriesInAcl failed: " + std::to_string(code);
        return false;
    }
    // Protected: the folder's entries are not inherited.
    std::wstring path = file.native();
    code = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, list, nullptr);
    LocalFree(list);
    if (code != ERROR_SUCCESS) {
        error = "SetNamedSecurityInfo failed: " + std::to_string(code);
        return false;
    }
    return true;
}

unsigned long engineCreationFlags() {
    BOOL inJob = FALSE;
    if (!IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) || !inJob)
        return 0;
    // Null: the job this process is in.
    JOBOBJECT_BASIC_LIMIT_INFORMATION limits{};
    if (!QueryInformationJobObject(nullptr, JobObjectBasicLimitInformation, &limits, sizeof limits,
                                   nullptr))
        return 0;
    // With silent breakaway the children are born outside the job already.
    if ((limits.LimitFlags & JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK) == 0 &&
        (limits.LimitFlags & JOB_OBJECT_LIMIT_BREAKAWAY_OK) != 0)
        return CREATE_BREAKAWAY_FROM_JOB;
    return 0;
}

} // namespace orvik::platform
