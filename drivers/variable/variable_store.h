// The variable driver's own protocol, through which the variable write
// driver turns on writes: its SetVariable is the one the write driver puts
// into the runtime services table. It lives in the variable driver's
// runtime image, so the function stays valid after ExitBootServices.
#pragma once

#include "efi/tables.h"

inline constexpr EFI_GUID VARIABLE_STORE_WRITE_PROTOCOL_GUID = MakeGuid("EB35338C-F2E7-49CD-B41C-A5C3FE95548E");

struct VARIABLE_STORE_WRITE_PROTOCOL {
  EFI_SET_VARIABLE SetVariable;
};
static_assert(sizeof(VARIABLE_STORE_WRITE_PROTOCOL) == 8);

// The store's limits, as QueryVariableInfo reports them.
inline constexpr UINT64 kVariableStoreSize = 256 * 1024;
// Most bytes of one variable's name (NUL included) and data together.
inline constexpr UINT64 kMaximumVariableSize = 32 * 1024;
