#include "core/hob.h"
#include "core/start.h"

extern "C" VOID EFIAPI DxeMain(VOID* hand_off_list) {
  HandOffList = hand_off_list;
  CoreStart(hand_off_list);
}
