// The /init of the test initrd: the first program Linux runs once our
// firmware booted it. It mounts sysfs and devtmpfs itself (the archive holds
// only this program and the empty /dev and /sys), prints on the console that
// it ran and whether the kernel kept the EFI runtime services (it lists the
// runtime drivers' memory in sysfs only then), and restarts the machine.
// With `reboot=efi` on the kernel's command line the restart goes through
// the firmware's ResetSystem, a runtime service called after the kernel moved
// the runtime drivers to its virtual addresses.
//
// A static Linux program without a C library: raw system calls only.
#include <stddef.h>
#include <stdint.h>

namespace {

constexpr int64_t kRead = 0, kWrite = 1, kOpen = 2, kClose = 3, kAccess = 21, kMkdir = 83, kMount = 165,
                  kReboot = 169, kExit = 60;
constexpr int64_t kOpenWriteOnly = 1, kOpenNoControllingTerminal = 0400;
constexpr uint64_t kRebootMagic1 = 0xFEE1DEAD, kRebootMagic2 = 672274793, kRebootRestart = 0x01234567;

int64_t Call(int64_t number, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0) {
  int64_t result;
  register uint64_t r10 __asm__("r10") = d;
  register uint64_t r8 __asm__("r8") = e;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                   : "rcx", "r11", "memory");
  return result;
}

uint64_t Address(const void* p) { return reinterpret_cast<uint64_t>(p); }

size_t Length(const char* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

int64_t g_console = -1;

void Say(const char* text) {
  if (g_console >= 0) Call(kWrite, uint64_t(g_console), Address(text), Length(text));
}

bool Exists(const char* path) { return Call(kAccess, Address(path), 0) == 0; }

// The contents of a small text file, up to its first line break.
void SayFile(const char* path) {
  char text[128];
  const int64_t fd = Call(kOpen, Address(path), 0);
  if (fd < 0) {
    Say("(unreadable)");
    return;
  }
  const int64_t n = Call(kRead, uint64_t(fd), Address(text), sizeof(text) - 1);
  Call(kClose, uint64_t(fd));
  size_t end = n > 0 ? size_t(n) : 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') end = i;
  }
  text[end] = 0;
  Say(text);
}

}  // namespace

extern "C" [[noreturn]] void InitMain() {
  Call(kMkdir, Address("/dev"), 0755);
  Call(kMkdir, Address("/sys"), 0555);
  Call(kMount, Address("devtmpfs"), Address("/dev"), Address("devtmpfs"), 0, 0);
  Call(kMount, Address("sysfs"), Address("/sys"), Address("sysfs"), 0, 0);
  g_console = Call(kOpen, Address("/dev/console"), kOpenWriteOnly | kOpenNoControllingTerminal);
  Say("dxe-init: Linux started /init from the initrd\n");
  Say("dxe-init: EFI runtime services: ");
  Say(Exists("/sys/firmware/efi/runtime-map") ? "on" : "off");
  Say(", firmware platform size ");
  SayFile("/sys/firmware/efi/fw_platform_size");
  Say("\ndxe-init: restarting\n");
  Call(kReboot, kRebootMagic1, kRebootMagic2, kRebootRestart, 0);
  // Only a refused restart comes back; the kernel panics when init ends.
  Say("dxe-init: the restart was refused\n");
  Call(kExit, 1);
  for (;;) {
  }
}

// The entry: the kernel starts init with the stack holding argc and argv;
// none of them is needed, only an aligned stack for the calls.
__asm__(
    ".globl _start\n"
    "_start:\n"
    "  andq $-16, %rsp\n"
    "  call InitMain\n"
    "  ud2\n");
