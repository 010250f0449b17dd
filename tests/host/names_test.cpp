// The names dxehost prints for status codes and GUIDs.
#include <gtest/gtest.h>

#include "diag/stop.h"
#include "efi/protocol/arch.h"
#include "fv/decompress.h"
#include "host/guid_names.h"
#include "host/status_code_names.h"

namespace {

// Compares the printed text of status codes with fixed strings, then does the same for GUIDs. A
// code's type gives its kind and severity, and its value splits into class, subclass and
// operation. Whatever has no name must still appear as a number, so no part of a code is lost.
TEST(StatusCodeNames, ClassSubclassAndOperationAsTheyAreRead) {
  const struct {
    EFI_STATUS_CODE_TYPE type;
    // Class is the top byte, subclass the next, operation the low 16 bits: 0x01058001 reads as
    // class 0x01, subclass 0x05, operation 0x8001. In 0x03FF0001 the subclass is unknown, yet the
    // class and the generic operation 0x0001 keep their names.
    EFI_STATUS_CODE_VALUE value;
    const char* type_text;
    const char* value_text;
  } cases[] = {
      {EFI_PROGRESS_CODE, EFI_SOFTWARE_DXE_CORE_PC_ENTRY_POINT, "progress",
       "EFI_SOFTWARE_DXE_CORE | EFI_SW_DXE_CORE_PC_ENTRY_POINT"},
      // One value, two codes: the type decides which table names it.
      {EFI_ERROR_CODE | EFI_ERROR_MAJOR, EFI_SOFTWARE_DXE_CORE_EC_NO_ARCH, "error (EFI_ERROR_MAJOR)",
       "EFI_SOFTWARE_DXE_CORE | EFI_SW_DXE_CORE_EC_NO_ARCH"},
      {EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED, kStartupStoppedCode, "error (EFI_ERROR_UNRECOVERED)",
       "EFI_SOFTWARE_DXE_CORE | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE"},
      {EFI_PROGRESS_CODE, EFI_SOFTWARE_DXE_CORE_PC_INIT_BEGIN, "progress",
       "EFI_SOFTWARE_DXE_CORE | EFI_SW_PC_INIT_BEGIN"},
      {EFI_PROGRESS_CODE, EFI_SOFTWARE_BS_PC_EXIT_BOOT_SERVICES, "progress",
       "EFI_SOFTWARE_EFI_BOOT_SERVICE | EFI_SW_BS_PC_EXIT_BOOT_SERVICES"},
      {EFI_ERROR_CODE | EFI_ERROR_MINOR, EFI_SOFTWARE_RT_EC_SUBCLASS_SPECIFIC, "error (EFI_ERROR_MINOR)",
       "EFI_SOFTWARE_EFI_RUNTIME_SERVICE | operation 0x1000 (subclass-specific)"},
      {EFI_PROGRESS_CODE, 0x01058001, "progress", "EFI_PERIPHERAL_SERIAL_PORT | operation 0x8001 (OEM)"},
      {EFI_DEBUG_CODE, 0x02010000, "debug", "EFI_IO_BUS_PCI | operation 0x0000"},
      {EFI_PROGRESS_CODE, 0x03FF0001, "progress", "EFI_SOFTWARE subclass 0xFF | EFI_SW_PC_LOAD"},
      {EFI_ERROR_CODE | 0x10000000, 0x7F000000, "error (severity 0x10000000)",
       "class 0x7F subclass 0x00 | operation 0x0000"},
  };
  // The trace names the failing row, as all rows share the same two expectations.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value_text);
    EXPECT_EQ(host::StatusCodeTypeText(c.type), c.type_text);
    EXPECT_EQ(host::StatusCodeValueText(c.type, c.value), c.value_text);
  }
}

// GuidName returns null for a GUID it does not know, so callers must test the result before
// printing it; GuidTextAndName then leaves out the parentheses and gives the bare text.
TEST(GuidNames, KnownGuidsByTheirNamesAndOthersAsText) {
  EXPECT_STREQ(host::GuidName(EFI_DECOMPRESS_PROTOCOL_GUID), "EFI_DECOMPRESS_PROTOCOL");
  EXPECT_STREQ(host::GuidName(EFI_BDS_ARCH_PROTOCOL_GUID), "EFI_BDS_ARCH_PROTOCOL");
  EXPECT_EQ(host::GuidTextAndName(MakeGuid("5B1B31A1-9562-11D2-8E3F-00A0C969723B")),
            "5B1B31A1-9562-11D2-8E3F-00A0C969723B (EFI_LOADED_IMAGE_PROTOCOL)");
  // The digits differ from byte to byte, so a byte order mistake made only in parsing or only in
  // printing would change the text.
  const EFI_GUID unknown = MakeGuid("01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ(host::GuidName(unknown), nullptr);
  EXPECT_EQ(host::GuidTextAndName(unknown), "01234567-89AB-CDEF-0123-456789ABCDEF");
}

}  // namespace
