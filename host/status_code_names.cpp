/*
 * Turns numeric status codes into text by cutting them into bit fields and looking each field up
 * in constant tables. StatusCodeTypeText handles the kind and, for errors, the severity.
 * StatusCodeValueText lets the class choose the subclass table, then lets the operation's range,
 * together with the class and the kind from the type, choose where the operation is looked up. A
 * field that no table knows is printed by Hex, so its number still reaches the reader.
 */
#include "host/status_code_names.h"

#include <cstdio>

namespace host {
namespace {

// Value is the field after shifting, so a subclass is 0x04 and not 0x00040000; kSeverities is the
// exception and keeps its values in bits 31..24.
struct Named {
  UINT32 Value;
  const char* Name;
};

// A linear scan that returns the first match. Null means unknown, and callers must test it before
// building a string.
const char* Find(const Named* table, size_t count, UINT32 value) {
  for (size_t i = 0; i < count; ++i)
    if (table[i].Value == value) return table[i].Name;
  return nullptr;
}
// Takes the length from the array type, so a table can grow without a count to keep in step.
template <size_t N>
const char* Find(const Named (&table)[N], UINT32 value) {
  return Find(table, N, value);
}

// Pads with zeros to `digits` but never cuts: 0x12 with 4 digits gives "operation 0x0012", and a
// wider value is shown whole.
std::string Hex(const char* what, UINT32 value, int digits) {
  char text[48];
  std::snprintf(text, sizeof(text), "%s 0x%0*X", what, digits, value);
  return text;
}

// Bits 31..24 of a value.
const Named kClasses[] = {
    {0x00, "EFI_COMPUTING_UNIT"},
    {0x01, "EFI_PERIPHERAL"},
    {0x02, "EFI_IO_BUS"},
    {0x03, "EFI_SOFTWARE"},
};

// Bits 23..16, per class.
const Named kComputingUnitSubclasses[] = {
    {0x00, "EFI_COMPUTING_UNIT_UNSPECIFIED"},  {0x01, "EFI_COMPUTING_UNIT_HOST_PROCESSOR"},
    {0x02, "EFI_COMPUTING_UNIT_FIRMWARE_PROCESSOR"}, {0x03, "EFI_COMPUTING_UNIT_IO_PROCESSOR"},
    {0x04, "EFI_COMPUTING_UNIT_CACHE"},        {0x05, "EFI_COMPUTING_UNIT_MEMORY"},
    {0x06, "EFI_COMPUTING_UNIT_CHIPSET"},
};
// Subclass numbers repeat between classes: 0x05 is the serial port here but memory in the
// computing unit table, so the class must be decoded first.
const Named kPeripheralSubclasses[] = {
    {0x00, "EFI_PERIPHERAL_UNSPECIFIED"},   {0x01, "EFI_PERIPHERAL_KEYBOARD"},
    {0x02, "EFI_PERIPHERAL_MOUSE"},         {0x03, "EFI_PERIPHERAL_LOCAL_CONSOLE"},
    {0x04, "EFI_PERIPHERAL_REMOTE_CONSOLE"}, {0x05, "EFI_PERIPHERAL_SERIAL_PORT"},
    {0x06, "EFI_PERIPHERAL_PARALLEL_PORT"}, {0x07, "EFI_PERIPHERAL_FIXED_MEDIA"},
    {0x08, "EFI_PERIPHERAL_REMOVABLE_MEDIA"}, {0x09, "EFI_PERIPHERAL_AUDIO_INPUT"},
    {0x0A, "EFI_PERIPHERAL_AUDIO_OUTPUT"},  {0x0B, "EFI_PERIPHERAL_LCD_DEVICE"},
    {0x0C, "EFI_PERIPHERAL_NETWORK"},
};
// A number past the end, such as 0x0D, finds no name and comes out as "EFI_IO_BUS subclass 0x0D".
const Named kIoBusSubclasses[] = {
    {0x00, "EFI_IO_BUS_UNSPECIFIED"}, {0x01, "EFI_IO_BUS_PCI"},      {0x02, "EFI_IO_BUS_USB"},
    {0x03, "EFI_IO_BUS_IBA"},         {0x04, "EFI_IO_BUS_AGP"},      {0x05, "EFI_IO_BUS_PC_CARD"},
    {0x06, "EFI_IO_BUS_LPC"},         {0x07, "EFI_IO_BUS_SCSI"},     {0x08, "EFI_IO_BUS_ATA_ATAPI"},
    {0x09, "EFI_IO_BUS_FC"},          {0x0A, "EFI_IO_BUS_IP_NETWORK"}, {0x0B, "EFI_IO_BUS_SMBUS"},
    {0x0C, "EFI_IO_BUS_I2C"},
};
const Named kSoftwareSubclasses[] = {
    {0x00, "EFI_SOFTWARE_UNSPECIFIED"},        {0x01, "EFI_SOFTWARE_SEC"},
    {0x02, "EFI_SOFTWARE_PEI_CORE"},           {0x03, "EFI_SOFTWARE_PEI_MODULE"},
    {0x04, "EFI_SOFTWARE_DXE_CORE"},           {0x05, "EFI_SOFTWARE_DXE_BS_DRIVER"},
    {0x06, "EFI_SOFTWARE_DXE_RT_DRIVER"},      {0x07, "EFI_SOFTWARE_SMM_DRIVER"},
    {0x08, "EFI_SOFTWARE_EFI_APPLICATION"},    {0x09, "EFI_SOFTWARE_EFI_OS_LOADER"},
    {0x0A, "EFI_SOFTWARE_EFI_RT"},             {0x0B, "EFI_SOFTWARE_EFI_AL"},
    {0x0C, "EFI_SOFTWARE_EBC_EXCEPTION"},      {0x0D, "EFI_SOFTWARE_IA32_EXCEPTION"},
    {0x0E, "EFI_SOFTWARE_IPF_EXCEPTION"},      {0x0F, "EFI_SOFTWARE_PEI_SERVICE"},
    {0x10, "EFI_SOFTWARE_EFI_BOOT_SERVICE"},   {0x11, "EFI_SOFTWARE_EFI_RUNTIME_SERVICE"},
    {0x12, "EFI_SOFTWARE_EFI_DXE_SERVICE"},    {0x13, "EFI_SOFTWARE_X64_EXCEPTION"},
    {0x14, "EFI_SOFTWARE_ARM_EXCEPTION"},
};

// Operations of the software class common to every subclass (bits 15..0
// below 0x1000), progress and error.
const Named kSoftwareProgress[] = {
    {0x0000, "EFI_SW_PC_INIT"},           {0x0001, "EFI_SW_PC_LOAD"},
    {0x0002, "EFI_SW_PC_INIT_BEGIN"},     {0x0003, "EFI_SW_PC_INIT_END"},
    {0x0004, "EFI_SW_PC_AUTHENTICATE_BEGIN"}, {0x0005, "EFI_SW_PC_AUTHENTICATE_END"},
    {0x0006, "EFI_SW_PC_INPUT_WAIT"},     {0x0007, "EFI_SW_PC_USER_SETUP"},
};
// The same operation number means something else here than in the progress table: 0x0001 is a load
// there and a load error here. That is why the value cannot be decoded without its type.
const Named kSoftwareErrors[] = {
    {0x0000, "EFI_SW_EC_NON_SPECIFIC"},         {0x0001, "EFI_SW_EC_LOAD_ERROR"},
    {0x0002, "EFI_SW_EC_INVALID_PARAMETER"},    {0x0003, "EFI_SW_EC_UNSUPPORTED"},
    {0x0004, "EFI_SW_EC_INVALID_BUFFER"},       {0x0005, "EFI_SW_EC_OUT_OF_RESOURCES"},
    {0x0006, "EFI_SW_EC_ABORTED"},              {0x0007, "EFI_SW_EC_ILLEGAL_SOFTWARE_STATE"},
    {0x0008, "EFI_SW_EC_ILLEGAL_HARDWARE_STATE"}, {0x0009, "EFI_SW_EC_START_ERROR"},
    {0x000A, "EFI_SW_EC_BAD_DATE_TIME"},        {0x000B, "EFI_SW_EC_CFG_INVALID"},
    {0x000C, "EFI_SW_EC_CFG_CLR_REQUEST"},      {0x000D, "EFI_SW_EC_CFG_DEFAULT"},
    {0x000E, "EFI_SW_EC_PWD_INVALID"},          {0x000F, "EFI_SW_EC_PWD_CLR_REQUEST"},
    {0x0010, "EFI_SW_EC_PWD_CLEARED"},          {0x0011, "EFI_SW_EC_EVENT_LOG_FULL"},
};

// Operations specific to a subclass (0x1000 to 0x7FFF) that the core reports.
struct SpecificOperation {
  UINT32 Subclass;  // class and subclass, bits 31..16 of the value
  // Part of the key, since subclass 0x0304 with operation 0x1000 appears twice: as the entry point
  // for progress and as missing architectural protocols for errors.
  EFI_STATUS_CODE_TYPE Kind;
  UINT32 Operation;
  const char* Name;
};
// Each combination of subclass, kind and operation must stay unique: the search does not stop at a
// match, so a duplicate further down would win.
const SpecificOperation kSpecific[] = {
    {0x0304, EFI_PROGRESS_CODE, 0x1000, "EFI_SW_DXE_CORE_PC_ENTRY_POINT"},
    {0x0304, EFI_PROGRESS_CODE, 0x1001, "EFI_SW_DXE_CORE_PC_HANDOFF_TO_NEXT"},
    {0x0304, EFI_PROGRESS_CODE, 0x1002, "EFI_SW_DXE_CORE_PC_RETURN_TO_LAST"},
    {0x0304, EFI_PROGRESS_CODE, 0x1003, "EFI_SW_DXE_CORE_PC_START_DRIVER"},
    {0x0304, EFI_PROGRESS_CODE, 0x1004, "EFI_SW_DXE_CORE_PC_ARCH_READY"},
    {0x0304, EFI_ERROR_CODE, 0x1000, "EFI_SW_DXE_CORE_EC_NO_ARCH"},
    {0x0310, EFI_PROGRESS_CODE, 0x1019, "EFI_SW_BS_PC_EXIT_BOOT_SERVICES"},
};

// Compared with the type masked by 0xFF000000, so entries must have their lower 24 bits clear.
const Named kSeverities[] = {
    {EFI_ERROR_MINOR, "EFI_ERROR_MINOR"},
    {EFI_ERROR_MAJOR, "EFI_ERROR_MAJOR"},
    {EFI_ERROR_UNRECOVERED, "EFI_ERROR_UNRECOVERED"},
    {0xA0000000, "EFI_ERROR_UNCONTAINED"},
};

}  // namespace

std::string StatusCodeTypeText(EFI_STATUS_CODE_TYPE type) {
  // Only the low byte decides the kind. For 0x80000002 it is 2, an error, and the top byte then
  // gives "error (EFI_ERROR_MAJOR)".
  switch (type & EFI_STATUS_CODE_TYPE_MASK) {
    case EFI_PROGRESS_CODE:
      return "progress";
    case EFI_DEBUG_CODE:
      return "debug";
    case EFI_ERROR_CODE: {
      // An error whose severity bits are all zero has no entry either and reads "error (severity
      // 0x00000000)".
      const char* severity = Find(kSeverities, type & 0xFF000000);
      return std::string("error (") + (severity != nullptr ? severity : Hex("severity", type & 0xFF000000, 8)) + ")";
    }
    default:
      // Prints the whole type and not just the masked kind, so the upper bits of an unknown type
      // stay visible.
      return Hex("type", type, 8);
  }
}

std::string StatusCodeValueText(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) {
  // For example 0x03041000 splits into class 0x03, subclass 0x04 and operation 0x1000; as a
  // progress code it reads "EFI_SOFTWARE_DXE_CORE | EFI_SW_DXE_CORE_PC_ENTRY_POINT".
  const UINT32 klass = value >> 24;
  const UINT32 subclass = (value >> 16) & 0xFF;
  const UINT32 operation = value & 0xFFFF;
  const EFI_STATUS_CODE_TYPE kind = type & EFI_STATUS_CODE_TYPE_MASK;

  const char* class_name = Find(kClasses, klass);
  const char* subclass_name = nullptr;
  switch (klass) {
    case 0x00: subclass_name = Find(kComputingUnitSubclasses, subclass); break;
    case 0x01: subclass_name = Find(kPeripheralSubclasses, subclass); break;
    case 0x02: subclass_name = Find(kIoBusSubclasses, subclass); break;
    case 0x03: subclass_name = Find(kSoftwareSubclasses, subclass); break;
    default: break;
  }
  std::string text;
  // A subclass name already begins with its class name, so it stands alone. Otherwise the class
  // comes first, by name or as a number: class 0x80 with subclass 0x01 gives "class 0x80 subclass
  // 0x01".
  if (subclass_name != nullptr) {
    text = subclass_name;
  } else {
    text = class_name != nullptr ? std::string(class_name) : Hex("class", klass, 2);
    text += " " + Hex("subclass", subclass, 2);
  }

  const char* operation_name = nullptr;
  // These operations are shared by all subclasses of a class, but only the software class has
  // tables here. Other classes, and debug codes, keep a null name and end as a number in the last
  // return.
  if (operation < 0x1000) {
    if (klass == 0x03 && kind == EFI_PROGRESS_CODE) operation_name = Find(kSoftwareProgress, operation);
    if (klass == 0x03 && kind == EFI_ERROR_CODE) operation_name = Find(kSoftwareErrors, operation);
  } else if (operation < 0x8000) {
    // The shift binds tighter than the comparison, so class and subclass are matched together as
    // one 16-bit number, such as 0x0304.
    for (const SpecificOperation& s : kSpecific)
      if (s.Subclass == value >> 16 && s.Kind == kind && s.Operation == operation) operation_name = s.Name;
    if (operation_name == nullptr) return text + " | " + Hex("operation", operation, 4) + " (subclass-specific)";
  } else {
    // From 0x8000 up the meaning is the vendor's own, so no table is consulted.
    return text + " | " + Hex("operation", operation, 4) + " (OEM)";
  }
  return text + " | " + (operation_name != nullptr ? operation_name : Hex("operation", operation, 4));
}

}  // namespace host
