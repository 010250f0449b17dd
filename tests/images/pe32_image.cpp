// 32-bit (PE32) test image: pointers in data are 32-bit base relocations.
// It cannot run on the host; the tests check its fixed-up pointers.
typedef unsigned int UINT32;

namespace {
int g_values[4] = {1, 2, 3, 4};
}  // namespace

// The first words of .data: the addresses of the four values.
int* volatile g_pointers[4] = {&g_values[0], &g_values[1], &g_values[2], &g_values[3]};

extern "C" UINT32 Pe32Entry(void* image_handle, void* system_table) {
  (void)image_handle;
  (void)system_table;
  return static_cast<UINT32>(*g_pointers[2]);
}
