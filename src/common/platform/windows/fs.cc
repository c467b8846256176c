// Windows file primitives for the algorithms of fs.cc.
#include <optional>
#include <vector>

#include <aclapi.h>
#include <sddl.h>

#include "common/platform/fs.h"
#include "common/platform/fs_os.h"
#include "common/platform/windows/win.h"
#include "common/scope_exit.h"

namespace qor::platform {

namespace fs = std::filesystem;

std::filesystem::path path_from_utf8(std::string_view utf8) { return fs::path(widen(utf8)); }

std::string path_to_utf8(const fs::path& path) { return narrow(path.native()); }

// The attributes are those of the name itself, so a link whose target is gone still exists here.
// Every failure of the query, a refused one included, reads as not existing.
bool path_exists(const fs::path& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

namespace {

// The user of this process, as a SID string ("S-1-5-21-..."); empty when
// it cannot be read.
const std::wstring& current_user_sid() {
  // Worked out at the first call and kept for the life of the process, an empty result included.
  static const std::wstring sid = [] {
    std::wstring text;
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return text;
    Handle token(raw);
    DWORD size = 0;
    (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    // The call before this one is meant to fail: it only reports how many bytes the token's user
    // needs. A size still at 0 means that even this could not be learned.
    std::vector<char> user(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return text;
    LPWSTR sid_text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid_text)) {
      text = sid_text;
      ::LocalFree(sid_text);
    }
    return text;
  }();
  return sid;
}

// A security descriptor that lets in the user, SYSTEM and Administrators
// only, and shields itself from what the parent folder would pass on (the
// protected flag); files and folders made inside inherit it.
struct PrivateDescriptor {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PrivateDescriptor() {
    if (current_user_sid().empty()) return;
    // In this notation P is the protected flag, OICI hands an entry down to files and folders, and
    // FA is full access; SY is SYSTEM and BA is Administrators. The three entries must stay in
    // step with trusted_sid, or folders made here would be judged as open to others.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + current_user_sid() + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
      descriptor = nullptr;
    }
  }
  ~PrivateDescriptor() {
    if (descriptor) ::LocalFree(descriptor);
  }
  PrivateDescriptor(const PrivateDescriptor&) = delete;
  PrivateDescriptor& operator=(const PrivateDescriptor&) = delete;
};

// Creates one folder with the private descriptor (or, where it cannot be
// made, the default one).
BOOL create_private_folder(const fs::path& path) {
  PrivateDescriptor private_descriptor;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, private_descriptor.descriptor, FALSE};
  // The descriptor is used only during this call, so it may be freed when the function returns. A
  // null attributes pointer asks Windows for the default access list.
  return ::CreateDirectoryW(path.c_str(), private_descriptor.descriptor ? &attributes : nullptr);
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != FALSE; }

std::wstring sid_text(PSID sid) {
  LPWSTR text = nullptr;
  // The "?" equals neither a real SID nor the empty text current_user_sid() gives on failure, so
  // an entry that cannot be put in words is never taken for the user's own.
  if (!::ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring out = text;
  ::LocalFree(text);
  return out;
}

}  // namespace

// Says who besides the user, SYSTEM and Administrators may read or write the path, with a command
// that would close it. Nothing is returned both when nobody else is let in and when the access
// list cannot be read, so an empty answer alone does not prove the path private.
std::optional<Exposure> exposure_of(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  ScopeExit freed([descriptor] { ::LocalFree(descriptor); });
  const std::wstring quoted = L"\"" + path.native() + L"\"";
  const bool folder = (::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // On a folder the grant must also pass to what is inside, hence (OI)(CI); on a file these flags
  // have no meaning.
  const std::wstring grant = folder ? L":(OI)(CI)F" : L":F";
  // SYSTEM and Administrators are given by SID because their names differ with the language of
  // Windows. The command grows in the loop below by one /remove for each SID listed.
  std::wstring fix = L"icacls " + quoted + L" /inheritance:r /grant:r \"%USERNAME%" + grant +
                     L"\" /grant:r \"*S-1-5-18" + grant + L"\" /grant:r \"*S-1-5-32-544" + grant + L"\"";
  if (dacl == nullptr) return Exposure{"no access list: everyone may read and write", narrow(fix)};
  std::wstring others;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    // An inherit-only entry acts on children and not on this object, so it lets nobody in here.
    // Entries that deny are not weighed either: the list names who is granted access, even where
    // another entry takes it back.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    constexpr DWORD kReadOrWrite = FILE_GENERIC_READ | FILE_GENERIC_WRITE | GENERIC_READ | GENERIC_WRITE |
                                   GENERIC_ALL | FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA;
    if ((allowed->Mask & kReadOrWrite) == 0) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (sid_text(sid) == current_user_sid() || is_well_known(sid, WinLocalSystemSid) ||
        is_well_known(sid, WinBuiltinAdministratorsSid) || is_well_known(sid, WinCreatorOwnerSid)) {
      continue;
    }
    const std::wstring name = sid_text(sid);
    if (others.find(name) != std::wstring::npos) continue;
    others += (others.empty() ? L"" : L", ") + name;
    fix += L" /remove *" + name;
  }
  if (others.empty()) return std::nullopt;
  return Exposure{"the access list lets in " + narrow(others), narrow(fix)};
}

namespace {

// The user's, or made by the user as an administrator (such files belong to
// the Administrators group).
bool trusted_sid(PSID sid) {
  // custody_of asks this of a file's owner and others_in of each entry that allows access, so a
  // SID added here is accepted in both places.
  return sid_text(sid) == current_user_sid() || is_well_known(sid, WinLocalSystemSid) ||
         is_well_known(sid, WinBuiltinAdministratorsSid) || is_well_known(sid, WinCreatorOwnerSid);
}

// Who else the access list lets write, and who else it lets only read (SIDs,
// comma-separated). No list at all lets everyone write.
struct Others {
  std::wstring writers, readers;
};
Others others_in(const ACL* dacl) {
  Others others;
  // A missing list and an empty one are opposites: with no list everyone has access, while a list
  // of no entries grants nobody anything and leaves both texts empty.
  if (dacl == nullptr) others.writers = L"everyone";
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(const_cast<ACL*>(dacl), i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (trusted_sid(sid)) continue;
    // Beyond writing data this counts the rights that lead to it: deleting or replacing the file,
    // and changing its access list or its owner.
    constexpr DWORD kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                             FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    // An entry without a single one of these bits goes to the readers, whatever else it grants.
    // One with both kinds of right is named as a writer only.
    std::wstring& list = (allowed->Mask & kWrite) ? others.writers : others.readers;
    const std::wstring name = sid_text(sid);
    if (list.find(name) == std::wstring::npos) list += (list.empty() ? L"" : L", ") + name;
  }
  return others;
}

// Gives the open file the private, protected access list; whether it took.
bool make_access_list_private(HANDLE file) {
  PrivateDescriptor private_descriptor;
  BOOL present = FALSE, defaulted = FALSE;
  PACL private_dacl = nullptr;
  // private_dacl points into the descriptor, which must therefore live until SetSecurityInfo
  // returns. The protected flag has to be passed here as well: the call takes only the list, and
  // without the flag the entries inherited from the folder would come back.
  return private_descriptor.descriptor &&
         ::GetSecurityDescriptorDacl(private_descriptor.descriptor, &present, &private_dacl, &defaulted) && present &&
         ::SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, private_dacl, nullptr) == ERROR_SUCCESS;
}

}  // namespace

// Judges whether a file or folder can be relied on as the user's own, and on request shuts out
// other readers. The checks run from worst to mildest and the first that fails decides: cannot be
// opened, foreign owner, foreign writers, shared or wrong kind, foreign readers. The order
// matters, since a file with both a foreign writer and hard links must be reported as Untrusted
// and not as WrongKind.
Custody custody_of(const fs::path& path, bool directory, bool make_private) {
  Custody c;
  const std::wstring quoted = L"\"" + path.native() + L"\"";
  const std::wstring grant = directory ? L":(OI)(CI)F" : L":F";
  const std::wstring private_fix = L"icacls " + quoted + L" /inheritance:r /grant:r \"%USERNAME%" + grant +
                                   L"\" /grant:r \"*S-1-5-18" + grant + L"\" /grant:r \"*S-1-5-32-544" + grant + L"\"";
  const std::wstring aside_fix = L"move " + quoted + L" \"" + path.native() + L".untrusted\"";
  // The name itself first, never followed: a link (a reparse point) is
  // judged by what it leads to, which is never changed.
  {
    // FILE_FLAG_OPEN_REPARSE_POINT opens the link and not its target, and a folder can be opened
    // only with FILE_FLAG_BACKUP_SEMANTICS. If this open fails, link stays false and the open
    // below settles the outcome.
    const Handle name(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION own{};
    if (name.valid() && ::GetFileInformationByHandle(name.get(), &own) &&
        (own.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      c.link = true;
    }
  }
  // Through a link the change would land on the target, which may lie anywhere, so a link is only
  // reported on.
  const bool repair = make_private && !c.link;
  auto open = [&](DWORD access) {
    return Handle(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  };
  // WRITE_DAC is asked for at the start so that one handle serves both to judge and to repair: the
  // list that gets changed then belongs to the very object that was checked, even if the name is
  // given to another meanwhile.
  Handle file = open(READ_CONTROL | FILE_READ_ATTRIBUTES | (repair ? WRITE_DAC : 0));
  // Without the right to change the list the file can still be judged; the repair then fails later
  // and the result is Exposed.
  if (!file.valid() && repair) file = open(READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (!file.valid()) {
    const DWORD err = ::GetLastError();
    // Nothing at the name is no fault: the result goes back with its initial values. If the name
    // is a link, the same error means that its target is missing, which is answered next.
    if ((err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) && !c.link) return c;
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      c.kind = Custody::Kind::WrongKind;
      c.detail = "a link to nothing";
      c.fix = narrow(L"del " + quoted);
      return c;
    }
    c.kind = Custody::Kind::Untrusted;
    c.detail = "cannot be opened to check who owns it: " + win_error(err, path_to_utf8(path)).describe();
    return c;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool disk = ::GetFileType(file.get()) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file.get(), &info);
  // False for a device or pipe whichever kind was asked for, because disk is part of the
  // condition.
  const bool kind_expected = disk && ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == directory;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Owner and list are read from the open handle, not by name. Both pointers lead into descriptor,
  // so they must not be used once it is freed at return.
  if (::GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    c.kind = Custody::Kind::Untrusted;
    c.detail = "its owner and access list cannot be read";
    return c;
  }
  ScopeExit freed([descriptor] { ::LocalFree(descriptor); });
  // The owner is checked before the list because an owner can rewrite the list at will: a strict
  // list on a stranger's file proves nothing.
  if (owner == nullptr || !trusted_sid(owner)) {
    c.kind = Custody::Kind::Untrusted;
    c.detail = "owned by " + (owner ? narrow(sid_text(owner)) : std::string("nobody")) + ", not by this user";
    c.fix = narrow(aside_fix);
    return c;
  }
  const auto [writers, readers] = others_in(dacl);
  // Writers end the check before the repair is reached, even with make_private: a tighter list
  // would not undo what they may already have written.
  if (!writers.empty()) {
    c.kind = Custody::Kind::Untrusted;
    c.detail = "the access list lets " + narrow(writers) + " write";
    c.fix = narrow(private_fix);
    return c;
  }
  // The user's own: a file of the wrong kind is no question of trust; nor
  // is one whose data other names share (a hard link), which is never
  // written through a name it shares.
  if (kind_expected && !directory && info.nNumberOfLinks > 1) {
    c.kind = Custody::Kind::WrongKind;
    c.detail = "a file with " + std::to_string(info.nNumberOfLinks) +
               " names (hard links): never written through a name it shares";
    // The copy is a new file with a single name; moving it over the old name detaches that name
    // from the shared data, and the other names keep theirs.
    c.fix = narrow(L"copy " + quoted + L" \"" + path.native() + L".own\" && move /y \"" + path.native() + L".own\" " +
                   quoted);
    return c;
  }
  if (!kind_expected) {
    c.kind = Custody::Kind::WrongKind;
    // For example, a link that leads to a file where a folder was asked for gives "a link to a
    // file, not a folder".
    c.detail = std::string(c.link ? "a link to " : "") + (!disk ? "a device or pipe" : directory ? "a file" : "a folder") +
               ", not " + (directory ? "a folder" : "a regular file");
    c.fix = narrow(L"move " + quoted + L" \"" + path.native() + L".aside\"");
    return c;
  }
  // Wine gives each new file a default list that lets everyone read it,
  // not the folder's inherited one, and keeps the real access in the Unix
  // file's mode: readers in its lists are not judged there (writers are).
  if (readers.empty() || under_wine()) {
    c.kind = Custody::Kind::Private;
    return c;
  }
  // When the list cannot be replaced, control falls through to Exposed, whose text tells the user
  // how to do it by hand.
  if (repair && make_access_list_private(file.get())) {
    c.kind = Custody::Kind::MadePrivate;
    c.detail = "access list of " + narrow(readers) + " removed";
    return c;
  }
  c.kind = Custody::Kind::Exposed;
  c.detail = "the access list lets " + narrow(readers) + " read";
  if (c.link) c.detail += " (a link: what it leads to is not changed)";
  c.fix = narrow(private_fix);
  return c;
}

// A folder held by its path: each name in it is judged on handles of its
// own (custody_of), a reparse point never followed to change anything.
struct Folder::Impl {
  fs::path path;
};

Folder::Folder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Folder::Folder(Folder&&) noexcept = default;
Folder& Folder::operator=(Folder&&) noexcept = default;
Folder::~Folder() = default;

Result<Folder, IoError> Folder::open(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win_error(::GetLastError(), path_to_utf8(path));
  // The query succeeded, so there is no last error to report and the code is chosen here.
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return win_error(ERROR_DIRECTORY, path_to_utf8(path));
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  return Folder(std::move(impl));
}

Custody Folder::judge(std::string_view name, bool directory, bool make_private, std::optional<Folder>* into) const {
  const fs::path shown = join_path(impl_->path, name);
  Custody c = custody_of(shown, directory, make_private);
  // Exposed is included because others can only read there, so the content is still the user's.
  // These three kinds are reached only after the kind check, so with directory set the name is
  // known to be a folder.
  const bool trusted = c.kind == Custody::Kind::Private || c.kind == Custody::Kind::MadePrivate ||
                       c.kind == Custody::Kind::Exposed;
  // In all other cases into is left as the caller passed it.
  if (into && directory && trusted) {
    auto impl = std::make_unique<Impl>();
    impl->path = shown;
    into->emplace(Folder(std::move(impl)));
  }
  return c;
}

fs::path Folder::real_path() const { return impl_->path; }
const fs::path& Folder::path() const { return impl_->path; }

// SQLite's Windows layer resolves no links on the way: the path serves as it is.
fs::path in_real_folder(const fs::path& file) { return file; }

Result<bool, IoError> create_private_directory(const fs::path& path) {
  if (create_private_folder(path)) return true;
  DWORD err = ::GetLastError();
  // False says only that the name is taken, perhaps by a file, and nothing about who may enter it;
  // custody_of answers that. A missing parent is an error, since one level is made at a time.
  if (err == ERROR_ALREADY_EXISTS) return false;
  return win_error(err, path_to_utf8(path));
}

namespace os {

namespace {

// Sharing everything lets others read, rename or delete a file while it is open here.
// carry_metadata depends on it, as it reaches the new file by name while its handle is still open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE h(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.get()); }

IoError error_at(DWORD code, const fs::path& path) { return win_error(code, path_to_utf8(path)); }
// Must directly follow the call that failed. The code is fetched before error_at converts the
// path, so the conversion cannot overwrite it.
IoError last_error_at(const fs::path& path) { return error_at(::GetLastError(), path); }

// The code is_link_error recognises: a reparse point where none may be.
constexpr DWORD kLinkRefused = ERROR_CANT_RESOLVE_FILENAME;

}  // namespace

void close_file(NativeFile f) { ::CloseHandle(reinterpret_cast<HANDLE>(f)); }

Result<FileHandle, IoError> open_file(const fs::path& path, OpenMode mode) {
  // These defaults are what WriteExisting uses: open for writing, and fail when the file is
  // missing. The other modes change only what differs.
  DWORD access = GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  switch (mode) {
    case OpenMode::Read:
      access = GENERIC_READ;
      flags |= FILE_FLAG_BACKUP_SEMANTICS;  // a directory opens too, and is then refused by kind
      break;
    case OpenMode::WriteExisting: {
      // The rename would replace a read-only file; an open for writing would not.
      const DWORD attributes = ::GetFileAttributesW(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        return error_at(ERROR_ACCESS_DENIED, path);
      }
      break;
    }
    // CREATE_ALWAYS empties a file that is already there, while CREATE_NEW below fails on it,
    // which makes the test for the name and the creation one step.
    case OpenMode::CreateTruncate: disposition = CREATE_ALWAYS; break;
    case OpenMode::CreateExclusive:
    case OpenMode::CreatePrivate: disposition = CREATE_NEW; break;
    case OpenMode::CreateNoFollow:
      // OPEN_ALWAYS keeps the content of an existing file. The added flag opens a link itself and
      // not its target, so that the check after the open can see the link and refuse it.
      disposition = OPEN_ALWAYS;
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
  }
  FileHandle file(reinterpret_cast<NativeFile>(
      ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr)));
  if (reinterpret_cast<HANDLE>(file.get()) == INVALID_HANDLE_VALUE) {
    // The invalid value is taken out of the wrapper so that it is not closed as if it were a
    // handle.
    file.release();
    DWORD err = ::GetLastError();
    // A directory at a new file's name answers "access denied": the name is taken.
    if ((mode == OpenMode::CreateExclusive || mode == OpenMode::CreatePrivate) && err == ERROR_ACCESS_DENIED &&
        path_exists(path)) {
      err = ERROR_FILE_EXISTS;
    }
    return error_at(err, path);
  }
  if (mode == OpenMode::CreateNoFollow) {
    BY_HANDLE_FILE_INFORMATION info{};
    // Asked of the open handle, so the answer holds for the file that will be written even if the
    // name changes hands.
    if (!::GetFileInformationByHandle(h(file), &info)) return last_error_at(path);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return error_at(kLinkRefused, path);
  }
  return file;
}

// Size and link count are filled in for files and folders on disk only; for devices and pipes they
// keep their initial values.
Result<FileInfo, IoError> file_info(const FileHandle& file, const fs::path& path) {
  FileInfo info;
  switch (::GetFileType(h(file))) {
    case FILE_TYPE_DISK: break;
    case FILE_TYPE_CHAR: info.kind = FileKind::CharDevice; return info;
    default: info.kind = FileKind::Other; return info;
  }
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(h(file), &data)) return last_error_at(path);
  info.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Directory : FileKind::Regular;
  // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301 bytes. Without the cast
  // the shift would be done on 32 bits.
  info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.links = data.nNumberOfLinks;
  return info;
}

std::optional<FileKind> kind_at(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  // Folders are settled here because the open below lacks FILE_FLAG_BACKUP_SEMANTICS and would
  // fail on them. That open asks for no access rights, so a file the user may not read can still
  // be told from a device.
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::Directory;
  FileHandle file(reinterpret_cast<NativeFile>(
      ::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
  if (reinterpret_cast<HANDLE>(file.get()) == INVALID_HANDLE_VALUE) {
    file.release();
    return FileKind::Regular;  // the attributes name a file
  }
  switch (::GetFileType(h(file))) {
    case FILE_TYPE_DISK: return FileKind::Regular;
    case FILE_TYPE_CHAR: return FileKind::CharDevice;
    default: return FileKind::Other;
  }
}

Result<std::size_t, IoError> read_some(const FileHandle& file, char* buffer, std::size_t size, const fs::path& path) {
  DWORD got = 0;
  // ReadFile takes a 32-bit count, so a request is capped at 1 GiB. A plain cast would turn 4 GiB
  // into 0, and the empty read would look like the end of the file. Callers must expect fewer
  // bytes than they asked for, and 0 at the end.
  const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  if (!::ReadFile(h(file), buffer, chunk, &got, nullptr)) return last_error_at(path);
  return static_cast<std::size_t>(got);
}

IoStatus write_all(const FileHandle& file, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    // A text of 2.5 GiB goes out in three writes of 1, 1 and 0.5 GiB, provided each is taken
    // whole; what a short write leaves over goes into the next round.
    const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(h(file), bytes.data(), chunk, &written, nullptr)) return last_error_at(path);
    // A write that succeeds but takes nothing would keep this loop running for ever, so it is
    // turned into an error.
    if (written == 0) return error_at(ERROR_WRITE_FAULT, path);
    bytes.remove_prefix(written);
  }
  return {};
}

IoStatus rewind(const FileHandle& file, const fs::path& path) {
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h(file), zero, nullptr, FILE_BEGIN)) return last_error_at(path);
  return {};
}

IoStatus set_length(const FileHandle& file, std::uint64_t length, const fs::path& path) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(length);
  // SetEndOfFile cuts or extends at the current position, so the move must come first. The
  // position stays at length afterwards; a caller that wants to write from the start has to call
  // rewind.
  if (!::SetFilePointerEx(h(file), at, nullptr, FILE_BEGIN) || !::SetEndOfFile(h(file))) return last_error_at(path);
  return {};
}

IoStatus reserve(const FileHandle& file, std::uint64_t current, std::uint64_t length, const fs::path& path) {
  // More than a shortcut: an allocation size below the end of the file would cut the file off
  // there.
  if (length <= current) return {};
  // The allocation size reserves the room and leaves the end of file alone.
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
  if (::SetFileInformationByHandle(h(file), FileAllocationInfo, &allocation, sizeof allocation)) return {};
  const DWORD err = ::GetLastError();
  // A full disk is final, as the fallback would need the same room. The fallback also differs in
  // effect: the file's size becomes length and the position moves there.
  if (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL) return error_at(err, path);
  // Where that is not supported, moving the end of file allocates the room.
  return set_length(file, length, path);
}

IoStatus flush(const FileHandle& file, const fs::path& path) {
  if (!::FlushFileBuffers(h(file))) return last_error_at(path);
  return {};
}

IoStatus close_reporting(FileHandle& file, const fs::path& path) {
  // The handle leaves the wrapper before it is closed, so it is not closed a second time, even
  // when this close reports an error.
  if (!::CloseHandle(reinterpret_cast<HANDLE>(file.release()))) return last_error_at(path);
  return {};
}

Result<bool, IoError> try_lock(const FileHandle& file, const fs::path& path) {
  // One byte at 2^40: the lock is mandatory on Windows, so it must cover no
  // byte that a reader of the file would read.
  OVERLAPPED at{};
  // OffsetHigh counts units of 2^32 bytes, so 1 << 8 = 256 of them give 2^40.
  at.OffsetHigh = 1u << 8;
  // The lock belongs to the open handle and ends when that is closed, so the caller must keep file
  // open for as long as it wants the lock.
  if (::LockFileEx(h(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
  const DWORD err = ::GetLastError();
  // Another holder is a normal answer, false, and not an error.
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
  return error_at(err, path);
}

IoStatus rename_over(const fs::path& from, const fs::path& to) {
  // Copying is not allowed for, so a move to another volume fails; both paths belong on the same
  // one. Write-through makes the call return only once the move has reached the disk.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return last_error_at(to);
  }
  return {};
}

IoStatus make_directory(const fs::path& path) {
  if (create_private_folder(path)) return {};
  // Saved at once, because the attribute query below may replace it.
  const DWORD err = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // A folder that is already there counts as success, also when another process made it a moment
  // ago. Its access list is not looked at.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
  return error_at(err, path);
}

void remove_quietly(const fs::path& path) { ::DeleteFileW(path.c_str()); }

void sync_directory_of(const fs::path& /*file*/) {}

Result<fs::path, IoError> final_target(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // A path that does not exist is returned as it is, so a file about to be created has itself as
  // its target. Only the last name is tested: a link among the parent folders does not lead to the
  // lookup below.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
  // The system follows the whole chain; a loop or a dangling link fails here.
  FileHandle file(reinterpret_cast<NativeFile>(
      ::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
  if (reinterpret_cast<HANDLE>(file.get()) == INVALID_HANDLE_VALUE) {
    file.release();
    return last_error_at(path);
  }
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h(file), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return last_error_at(path);
    // On success n leaves out the terminator; when the buffer is too small it includes it. A path
    // of 300 characters first gives 301 against the 260 of MAX_PATH, the buffer grows to 301, and
    // the next round gives 300, which fits.
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(n);
  }
}

namespace {

// The security descriptor (access list) of an existing file; nothing when it
// cannot be read.
std::optional<std::vector<char>> security_of(const fs::path& path) {
  const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  ::GetFileSecurityW(path.c_str(), what, nullptr, 0, &needed);
  // The call above is expected to fail and only reports the size needed.
  if (needed == 0) return std::nullopt;
  std::vector<char> sd(needed);
  if (!::GetFileSecurityW(path.c_str(), what, sd.data(), needed, &needed)) return std::nullopt;
  return sd;
}

// Read-only is not among them, so a new file made from a read-only one can be written.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

Result<Carried, IoError> carry_metadata(const fs::path& from, const FileHandle& to, const fs::path& to_path) {
  // By name where a handle cannot serve (the new file is open with full
  // sharing). The owner is whoever creates the new file, as an editor's save
  // gives; the access list is the old file's, or the caller is told.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(from.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD err = ::GetLastError();
    // The old file may not exist yet on a first save, which is a full success.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Carried::All;  // nothing to carry
    return error_at(err, from);
  }
  // Only the creation time is carried; the null pointers leave the access and write times of the
  // new file alone.
  if (!::SetFileTime(h(to), &data.ftCreationTime, nullptr, nullptr)) return last_error_at(to_path);
  const DWORD kept = data.dwFileAttributes & kKeptAttributes;
  // With no attribute to keep, the call is skipped and the new file stays with those it was
  // created with.
  if (kept != 0 && !::SetFileAttributesW(to_path.c_str(), kept)) return last_error_at(to_path);
  std::optional<std::vector<char>> sd = security_of(from);
  // Failing to copy the access list does not fail the save: it is reported as AllButSecurity,
  // while the failures above end in an error.
  if (!sd || !::SetFileSecurityW(to_path.c_str(), DACL_SECURITY_INFORMATION, sd->data())) {
    return Carried::AllButSecurity;
  }
  return Carried::All;
}

bool is_not_found_error(const IoError& error) {
  // The domain is compared along with the number, since the same number can mean something else in
  // another domain.
  return error.is(ErrorDomain::Win32, ERROR_FILE_NOT_FOUND) || error.is(ErrorDomain::Win32, ERROR_PATH_NOT_FOUND);
}
bool is_exists_error(const IoError& error) {
  return error.is(ErrorDomain::Win32, ERROR_FILE_EXISTS) || error.is(ErrorDomain::Win32, ERROR_ALREADY_EXISTS);
}
bool is_permission_error(const IoError& error) { return error.is(ErrorDomain::Win32, ERROR_ACCESS_DENIED); }
bool is_in_use_error(const IoError& error) {
  // Windows also answers "access denied" when a file to be replaced or deleted is held open. That
  // code therefore satisfies is_permission_error too, and a caller that asks both must choose
  // which to ask first.
  return error.is(ErrorDomain::Win32, ERROR_ACCESS_DENIED) || error.is(ErrorDomain::Win32, ERROR_SHARING_VIOLATION) ||
         error.is(ErrorDomain::Win32, ERROR_LOCK_VIOLATION);
}
bool is_link_error(const IoError& error) { return error.is(ErrorDomain::Win32, static_cast<int>(kLinkRefused)); }

IoError not_regular_error(const fs::path& path, FileKind kind) {
  const char* what = kind == FileKind::Directory ? "a directory" : kind == FileKind::CharDevice ? "a device" : "a pipe or device";
  // No system call failed here, so the code is 0 and the text carries the whole message.
  return IoError{0, path_to_utf8(path) + ": not a regular file (" + what + ")"};
}

// This and the next few build errors for conditions found without a failed call, with the codes
// Windows itself would use, so that checks such as is_exists_error recognise them.
IoError exists_error(const fs::path& path) { return error_at(ERROR_FILE_EXISTS, path); }
IoError disk_full_error(const fs::path& path) { return error_at(ERROR_DISK_FULL, path); }
IoError device_error(const fs::path& path) { return error_at(ERROR_IO_DEVICE, path); }
IoError too_large_error(const fs::path& path, std::uint64_t size, std::uint64_t limit) {
  // For example, a file of 2048 bytes with a limit of 1024 gives "too large (2048 bytes; the limit
  // is 1024)" after its path.
  return IoError{ERROR_FILE_TOO_LARGE,
                 path_to_utf8(path) + ": too large (" + std::to_string(size) + " bytes; the limit is " +
                     std::to_string(limit) + ")",
                 ErrorDomain::Win32, {}};
}
bool is_too_large_error(const IoError& error) { return error.is(ErrorDomain::Win32, ERROR_FILE_TOO_LARGE); }

std::string error_code_text(const std::error_code& ec) { return ec.message(); }

}  // namespace os

}  // namespace qor::platform
