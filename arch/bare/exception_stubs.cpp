// The stub descriptor of arch/bare/exception_entry.S.
#include "arch/arch.h"
#include "base/util.h"

// Declared as arrays so that the bare name yields the address of the label in the assembly file.
extern "C" UINT8 ExceptionStubTable[];
extern "C" UINT8 HookAfterStubTemplate[];

StubDescriptor ExceptionStubs() {
  return StubDescriptor{PointerToAddress(ExceptionStubTable), kExceptionStubSize,
                        PointerToAddress(HookAfterStubTemplate)};
}
