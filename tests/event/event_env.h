// A machine with memory and pool brought up and the event services started,
// as the start-up sequence leaves it once the event services are up, plus a
// recorder of the notifications that run.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hand_off_list.h"
#include "event/event.h"
#include "event/event_debug.h"
#include "event/event_record.h"
#include "event/timer.h"
#include "fake_protocols.h"
#include "host/machine.h"
#include "memory/memory_init.h"

namespace evtest {

struct Run {
  std::string Name;
  EFI_TPL Level;
};

inline std::vector<Run>& Runs() {
  static std::vector<Run> runs;
  return runs;
}

inline std::vector<std::string> RunNames() {
  std::vector<std::string> out;
  for (const Run& r : Runs()) out.push_back(r.Name);
  return out;
}

// Context of a recording notification: a name, and optionally work to do.
struct Probe {
  std::string Name;
  void (*Then)(Probe*, EFI_EVENT) = nullptr;
  EFI_EVENT Target = nullptr;
  int Count = 0;
};

inline VOID EFIAPI Record(EFI_EVENT event, VOID* context) {
  Probe* p = static_cast<Probe*>(context);
  p->Count++;
  Runs().push_back({p->Name, CurrentTpl()});
  if (p->Then) p->Then(p, event);
}

inline EventRecord* Rec(EFI_EVENT e) { return static_cast<EventRecord*>(e); }

class EventEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    Runs().clear();
    fake::Log().clear();
    list_ = machine_.Finish();
    host::ResetProcessor(machine_.IdtAddress());
    HandOffList = list_;
    EFI_PHYSICAL_ADDRESS base = 0;
    UINT64 length = 0;
    ASSERT_EQ(BringUpMemory(list_, &base, &length), EFI_SUCCESS);
    InitializeEventServices();
    ASSERT_TRUE(EventServicesReady());
  }
  void TearDown() override {
    const char* why = nullptr;
    EXPECT_TRUE(CheckEventInvariants(&why)) << why;
  }

  // A signal-type event at `tpl` whose notification records `probe`.
  EFI_EVENT Signal(Probe* probe, EFI_TPL tpl = TPL_CALLBACK, UINT32 type = EVT_NOTIFY_SIGNAL) {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(CreateEvent(type, tpl, Record, probe, &e), EFI_SUCCESS);
    return e;
  }

  host::Machine machine_;
  void* list_ = nullptr;
};

}  // namespace evtest
