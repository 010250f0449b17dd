// The stub descriptor of arch/bare/exception_entry.S.
#include "base/util.h"
#include "diag/exception.h"

extern "C" UINT8 ExceptionStubTable[];
extern "C" UINT8 HookAfterStubTemplate[];

StubDescriptor ExceptionStubs() {
  return StubDescriptor{PointerToAddress(ExceptionStubTable), kExceptionStubSize,
                        PointerToAddress(HookAfterStubTemplate)};
}
