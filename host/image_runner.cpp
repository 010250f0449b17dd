/*
 * Reads image files into memory, then runs the core with them. The run installs a halt handler,
 * brings the core up, dispatches drivers, and loads and starts the images in list order before a
 * second dispatch and the hand-off. A halt at any point of that sequence jumps back to the setjmp
 * there, so the steps left are skipped and the reason becomes the return value.
 */
#include "host/image_runner.h"

#include <cinttypes>
#include <csetjmp>
#include <fstream>
#include <iterator>

#include "arch/host/host_cpu.h"
#include "common/table_pointers.h"
#include "core/start.h"
#include "dispatcher/dispatcher.h"
#include "handle/handle.h"

namespace host {

namespace {

std::jmp_buf g_stopped;
const char* g_stop_reason = nullptr;

// Never returns to the code that halted. The jump target is valid only while
// EnterCoreStartingImages is on the stack, which is why that function clears HaltHandler before it
// returns.
void OnHalt(const char* reason) {
  g_stop_reason = reason;
  std::longjmp(g_stopped, 1);
}

// The names of the status values a load or a start gives back most often.
const char* StatusName(EFI_STATUS status) {
  struct Named {
    EFI_STATUS Status;
    const char* Name;
  };
  static const Named kNames[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_NOT_READY, "EFI_NOT_READY"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
      {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
      {EFI_ABORTED, "EFI_ABORTED"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
      {EFI_NOT_AVAILABLE_YET, "EFI_NOT_AVAILABLE_YET"},
  };
  for (const Named& n : kNames)
    if (n.Status == status) return n.Name;
  // EFI_ERROR tests the top bit: 0x800000000000001B, not in the table, gives "an error", and 0x1
  // gives "a warning".
  return EFI_ERROR(status) ? "an error" : "a warning";
}

void Report(std::FILE* out, const std::string& path, const char* step, EFI_STATUS status) {
  std::fprintf(out, "dxehost: %s: %s returned %s (0x%016" PRIX64 ")\n", path.c_str(), step, StatusName(status),
               static_cast<uint64_t>(status));
  std::fflush(out);
}

}  // namespace

// Appends to *files, so after a failure the files read before the bad one remain there.
bool ReadImageFiles(const std::vector<std::string>& paths, std::vector<ImageFile>* files, std::string* error) {
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in.good()) {
      *error = "cannot read image " + path;
      return false;
    }
    files->push_back({path, std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                                       std::istreambuf_iterator<char>())});
  }
  return true;
}

std::string EnterCoreStartingImages(void* hob_list, const std::vector<ImageFile>& images, std::FILE* out) {
  g_HostCpu.HaltHandler = &OnHalt;
  g_stop_reason = nullptr;
  // The loop's state lives outside the frame that longjmp returns to.
  static size_t next;
  // A static keeps its value between calls, so each run must start again from the first image.
  next = 0;
  if (setjmp(g_stopped) == 0) {
    CoreStartBringUp(hob_list);
    // The images join a platform the volumes' drivers have brought up, and
    // what they install may let waiting drivers run.
    (void)Dispatch();
    for (; next < images.size(); ++next) {
      const ImageFile& image = images[next];
      EFI_HANDLE handle = nullptr;
      const EFI_STATUS loaded =
          BootServices->LoadImage(FALSE, OwnImageHandle, nullptr, const_cast<unsigned char*>(image.Bytes.data()),
                                  image.Bytes.size(), &handle);
      Report(out, image.Path, "LoadImage", loaded);
      // A failed load skips only this image; a warning status still goes on to StartImage.
      if (EFI_ERROR(loaded)) continue;
      std::fprintf(out, "dxehost: %s: starting\n", image.Path.c_str());
      // Flushed first, since a halt inside StartImage jumps past the report of its result.
      std::fflush(out);
      Report(out, image.Path, "StartImage", BootServices->StartImage(handle, nullptr, nullptr));
    }
    (void)Dispatch();
    CoreStartHandOff();
  }
  g_HostCpu.HaltHandler = nullptr;
  // Empty when the hand-off returns without a halt.
  return g_stop_reason != nullptr ? g_stop_reason : "";
}

}  // namespace host
