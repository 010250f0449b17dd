// Status codes as a firmware engineer reads them: the type with its
// severity, and the value's class, subclass and operation by their PI names
// (EFI_SOFTWARE_DXE_CORE | EFI_SW_DXE_CORE_PC_ENTRY_POINT). A part without a
// name is shown as a number, with the range an operation falls in.
#pragma once

#include <string>

#include "diag/status_code.h"

namespace host {

// "progress", "error (EFI_ERROR_MAJOR)", "debug", or the number.
std::string StatusCodeTypeText(EFI_STATUS_CODE_TYPE type);

// "CLASS_SUBCLASS | OPERATION", e.g. "EFI_SOFTWARE_DXE_CORE | EFI_SW_PC_INIT_BEGIN".
std::string StatusCodeValueText(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value);

}  // namespace host
