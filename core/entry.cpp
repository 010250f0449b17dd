/*
 * Records the hand-off list globally, then passes control to CoreStart.
 */
#include "common/hand_off_list.h"
#include "core/start.h"

extern "C" VOID EFIAPI DxeCoreEntry(VOID* hand_off_list) {
  HandOffList = hand_off_list;
  CoreStart(hand_off_list);
}
