// The security architectural protocols (EFI_SECURITY_ARCH_PROTOCOL and
// EFI_SECURITY2_ARCH_PROTOCOL): one verdict per file, from the platform's
// policy record (security_policy.h), or admission without one.
#include "drivers/lib/driver.h"
#include "drivers/security/security_policy.h"
#include "efi/protocol/arch.h"

namespace {

inline constexpr UINTN kMaximumRules = 64;
// Longest device path walked: anything longer is judged as a path without a file.
inline constexpr UINTN kMaximumPathBytes = 0x10000;

constinit SECURITY_POLICY_RULE g_rules[kMaximumRules] = {};
constinit UINTN g_rule_count = 0;

bool IsVerdict(EFI_STATUS status) {
  return status == EFI_SUCCESS || status == EFI_SECURITY_VIOLATION || status == EFI_ACCESS_DENIED;
}

// The name of the last firmware-file node of `path`, or null.
const EFI_GUID* FileNameOf(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const EFI_GUID* name = nullptr;
  UINTN walked = 0;
  while (path != nullptr && !IsDevicePathEnd(path)) {
    const UINT16 length = DevicePathNodeLength(path);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || walked + length > kMaximumPathBytes) return nullptr;
    if (path->Type == MEDIA_DEVICE_PATH && path->SubType == MEDIA_PIWG_FW_FILE_DP &&
        length >= sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID)) {
      name = reinterpret_cast<const EFI_GUID*>(path + 1);
    }
    walked += length;
    path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(path) + length);
  }
  return name;
}

EFI_STATUS Judge(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const EFI_GUID* name = FileNameOf(path);
  for (UINTN i = 0; i < g_rule_count; i++) {
    if (g_rules[i].MatchAll != 0 || (name != nullptr && CompareGuid(name, &g_rules[i].FileName))) {
      return g_rules[i].Verdict;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL*, UINT32,
                                          const EFI_DEVICE_PATH_PROTOCOL* File) {
  // A file without a path cannot be judged; the core passes none only for
  // buffers it was handed directly.
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  return Judge(File);
}

EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL*, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                     VOID*, UINTN, BOOLEAN) {
  return Judge(DevicePath);
}

// Takes the rules of the platform's record; a malformed record is refused
// whole, so that a typing error cannot silently open what it meant to close.
EFI_STATUS ReadPolicy() {
  UINTN size = 0;
  const auto* policy = static_cast<const SECURITY_POLICY*>(FindGuidHobData(SECURITY_POLICY_GUID, &size));
  if (policy == nullptr) return EFI_SUCCESS;
  if (size < sizeof(SECURITY_POLICY) || policy->Revision != SECURITY_POLICY_REVISION ||
      policy->RuleCount > kMaximumRules ||
      policy->RuleCount > (size - sizeof(SECURITY_POLICY)) / sizeof(SECURITY_POLICY_RULE)) {
    return EFI_VOLUME_CORRUPTED;
  }
  const auto* rules = reinterpret_cast<const SECURITY_POLICY_RULE*>(policy + 1);
  for (UINT32 i = 0; i < policy->RuleCount; i++) {
    if (!IsVerdict(rules[i].Verdict)) return EFI_VOLUME_CORRUPTED;
  }
  BootServices->CopyMem(g_rules, const_cast<SECURITY_POLICY_RULE*>(rules),
                        policy->RuleCount * sizeof(SECURITY_POLICY_RULE));
  g_rule_count = policy->RuleCount;
  return EFI_SUCCESS;
}

constinit EFI_SECURITY_ARCH_PROTOCOL g_security = {FileAuthenticationState};
constinit EFI_SECURITY2_ARCH_PROTOCOL g_security2 = {FileAuthentication};

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  const EFI_STATUS status = ReadPolicy();
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  return BootServices->InstallMultipleProtocolInterfaces(
      &handle, const_cast<EFI_GUID*>(&EFI_SECURITY_ARCH_PROTOCOL_GUID), &g_security,
      const_cast<EFI_GUID*>(&EFI_SECURITY2_ARCH_PROTOCOL_GUID), &g_security2, nullptr);
}
