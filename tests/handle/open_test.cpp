// Opens of interfaces by agents and the two query services.
#include "db_fixture.h"
#include "memory/memory.h"

namespace dbtest {
namespace {

class OpenTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    controller = NewHandle(&kGuidA, &payload);
    agent_a = NewHandle(&kImageGuid, &payload);
    agent_b = NewHandle(&kImageGuid, &payload);
  }
  int payload = 7;
  EFI_HANDLE controller = nullptr;
  EFI_HANDLE agent_a = nullptr;
  EFI_HANDLE agent_b = nullptr;
};

TEST_F(OpenTest, TwoHandleProtocolCallsLeaveOneCoreRecordWithCountTwo) {
  SetCoreImage();
  VOID* i = nullptr;
  EXPECT_EQ(HandleProtocol(controller, &kGuidA, &i), EFI_SUCCESS);
  EXPECT_EQ(HandleProtocol(controller, &kGuidA, &i), EFI_SUCCESS);
  EXPECT_EQ(i, &payload);
  auto opens = Opens(controller, &kGuidA);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].AgentHandle, OwnImageHandle);
  EXPECT_EQ(opens[0].ControllerHandle, nullptr);
  EXPECT_EQ(opens[0].Attributes, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  EXPECT_EQ(opens[0].OpenCount, 2u);
}

TEST_F(OpenTest, HandleProtocolBeforeTheCoreImageRecordsNothing) {
  VOID* i = nullptr;
  EXPECT_EQ(HandleProtocol(controller, &kGuidA, &i), EFI_SUCCESS);
  EXPECT_TRUE(Opens(controller, &kGuidA).empty());
  EXPECT_EQ(HandleProtocol(controller, &kGuidB, &i), EFI_UNSUPPORTED);
  EXPECT_EQ(i, nullptr);
  EXPECT_EQ(HandleProtocol(controller, &kGuidA, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HandleProtocol(controller, nullptr, &i), EFI_INVALID_PARAMETER);
}

TEST_F(OpenTest, ByDriverTwiceIsAlreadyStartedWithTheInterface) {
  VOID* i = nullptr;
  EXPECT_EQ(OpenProtocol(controller, &kGuidA, &i, agent_a, controller, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  i = nullptr;
  EXPECT_EQ(OpenProtocol(controller, &kGuidA, &i, agent_a, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(i, &payload);
  // Another driver is refused, and also told the interface.
  i = nullptr;
  EXPECT_EQ(OpenProtocol(controller, &kGuidA, &i, agent_b, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(i, &payload);
  auto opens = Opens(controller, &kGuidA);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].AgentHandle, agent_a);
  EXPECT_EQ(opens[0].OpenCount, 1u);
}

TEST_F(OpenTest, ExclusiveTwiceBySameAgentIsDenied) {
  VOID* i = nullptr;
  EXPECT_EQ(OpenProtocol(controller, &kGuidA, &i, agent_a, controller, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  EXPECT_EQ(OpenProtocol(controller, &kGuidA, &i, agent_a, controller, EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(OpenProtocol(controller, &kGuidA, &i, agent_b, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ACCESS_DENIED);
  ASSERT_EQ(Opens(controller, &kGuidA).size(), 1u);
  EXPECT_EQ(Opens(controller, &kGuidA)[0].OpenCount, 1u);
}

TEST_F(OpenTest, IdenticalNonDriverOpensShareOneRecord) {
  VOID* i = nullptr;
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(OpenProtocol(controller, &kGuidA, &i, agent_a, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  }
  EXPECT_EQ(OpenProtocol(controller, &kGuidA, &i, agent_a, agent_b, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  auto opens = Opens(controller, &kGuidA);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].OpenCount, 3u);
  EXPECT_EQ(opens[1].ControllerHandle, agent_b);
  EXPECT_EQ(opens[1].OpenCount, 1u);
}

TEST_F(OpenTest, OpensWithoutAgentRecordNothing) {
  VOID* i = nullptr;
  EXPECT_EQ(OpenProtocol(controller, &kGuidA, &i, nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ(i, &payload);
  EXPECT_EQ(OpenProtocol(controller, &kGuidA, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(OpenProtocol(controller, &kGuidB, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_UNSUPPORTED);
  EXPECT_TRUE(Opens(controller, &kGuidA).empty());
  // A test open never writes the interface output.
  VOID* untouched = &i;
  EXPECT_EQ(OpenProtocol(controller, &kGuidA, &untouched, agent_a, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(untouched, static_cast<VOID*>(&i));
  EXPECT_EQ(Opens(controller, &kGuidA).size(), 1u);
}

TEST_F(OpenTest, RefusedAttributeCombinations) {
  struct Case {
    const char* name;
    UINT32 attributes;
    bool agent;
    int controller_kind;  // 0 none, 1 another handle, 2 the handle itself, 3 not a handle
  };
  const Case cases[] = {
      {"zero", 0, true, 1},
      {"by handle and get", 0x03, true, 1},
      {"unknown bit", 0x40, true, 1},
      {"by driver and child", 0x18, true, 1},
      {"child of itself", EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, true, 2},
      {"child without controller", EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, true, 0},
      {"child without agent", EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, false, 1},
      {"driver without agent", EFI_OPEN_PROTOCOL_BY_DRIVER, false, 1},
      {"driver with a bogus controller", EFI_OPEN_PROTOCOL_BY_DRIVER, true, 3},
      {"driver exclusive without controller", 0x30, true, 0},
      {"exclusive without agent", EFI_OPEN_PROTOCOL_EXCLUSIVE, false, 0},
  };
  UINT64 bogus[4] = {Tag64("hndX")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EFI_HANDLE ctl = c.controller_kind == 0   ? nullptr
                     : c.controller_kind == 1 ? agent_b
                     : c.controller_kind == 2 ? controller
                                              : static_cast<EFI_HANDLE>(bogus);
    VOID* i = &i;
    EXPECT_EQ(OpenProtocol(controller, &kGuidA, &i, c.agent ? agent_a : nullptr, ctl, c.attributes),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(i, nullptr) << "the output is cleared before the checks";
  }
  VOID* i = nullptr;
  EXPECT_EQ(OpenProtocol(controller, nullptr, &i, agent_a, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(OpenProtocol(controller, &kGuidA, nullptr, agent_a, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(OpenProtocol(bogus, &kGuidA, &i, agent_a, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Opens(controller, &kGuidA).empty());
}

TEST_F(OpenTest, AcceptedAttributeValuesWithTheLeastTheyNeed) {
  struct Case {
    const char* name;
    UINT32 attributes;
    int agent_kind;       // 0 none, 1 a handle, 2 not a handle
    int controller_kind;  // 0 none, 1 another handle, 2 not a handle
    bool recorded;
  };
  const Case cases[] = {
      {"by handle, no agent", EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, 0, 0, false},
      {"by handle, bogus handles", EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, 2, 2, true},
      {"get, bogus controller", EFI_OPEN_PROTOCOL_GET_PROTOCOL, 1, 2, true},
      {"test, bogus agent", EFI_OPEN_PROTOCOL_TEST_PROTOCOL, 2, 0, true},
      {"child", EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, 1, 1, true},
      {"driver", EFI_OPEN_PROTOCOL_BY_DRIVER, 1, 1, true},
      {"exclusive, no controller", EFI_OPEN_PROTOCOL_EXCLUSIVE, 1, 0, true},
      {"exclusive, bogus controller", EFI_OPEN_PROTOCOL_EXCLUSIVE, 1, 2, true},
      {"driver exclusive", EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE, 1, 1, true},
  };
  UINT64 bogus[4] = {Tag64("hndX")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fresh = 0;
    EFI_HANDLE user = NewHandle(&kGuidB, &fresh);
    EFI_HANDLE agent = c.agent_kind == 0 ? nullptr : c.agent_kind == 1 ? agent_a : static_cast<EFI_HANDLE>(bogus);
    EFI_HANDLE ctl = c.controller_kind == 0   ? nullptr
                     : c.controller_kind == 1 ? agent_b
                                              : static_cast<EFI_HANDLE>(bogus);
    VOID* i = nullptr;
    EXPECT_EQ(OpenProtocol(user, &kGuidB, &i, agent, ctl, c.attributes), EFI_SUCCESS);
    if (c.attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
      EXPECT_EQ(i, &fresh);
    }
    auto opens = Opens(user, &kGuidB);
    ASSERT_EQ(opens.size(), c.recorded ? 1u : 0u);
    if (c.recorded) {
      EXPECT_EQ(opens[0].AgentHandle, agent);
      EXPECT_EQ(opens[0].ControllerHandle, ctl);
      EXPECT_EQ(opens[0].Attributes, c.attributes);
      EXPECT_EQ(opens[0].OpenCount, 1u);
    }
  }
}

TEST_F(OpenTest, OneCloseRemovesEveryOpenOfTheAgentForTheController) {
  VOID* i = nullptr;
  ASSERT_EQ(OpenProtocol(controller, &kGuidA, &i, agent_a, agent_b, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  ASSERT_EQ(OpenProtocol(controller, &kGuidA, &i, agent_a, agent_b, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  ASSERT_EQ(OpenProtocol(controller, &kGuidA, &i, agent_a, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  ASSERT_EQ(Opens(controller, &kGuidA).size(), 3u);
  EXPECT_EQ(CloseProtocol(controller, &kGuidA, agent_a, agent_b), EFI_SUCCESS);
  auto left = Opens(controller, &kGuidA);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ControllerHandle, nullptr);
  EXPECT_EQ(CloseProtocol(controller, &kGuidA, agent_a, agent_b), EFI_NOT_FOUND);
  EXPECT_EQ(CloseProtocol(controller, &kGuidB, agent_a, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(CloseProtocol(controller, &kGuidA, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CloseProtocol(controller, nullptr, agent_a, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CloseProtocol(controller, &kGuidA, agent_a, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Opens(controller, &kGuidA).empty());
}

TEST_F(OpenTest, InformationOfAnInterfaceWithoutOpensIsAnEmptyBufferToFree) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
  UINTN n = 99;
  ASSERT_EQ(OpenProtocolInformation(controller, &kGuidA, &entries, &n), EFI_SUCCESS);
  EXPECT_EQ(n, 0u);
  ASSERT_NE(entries, nullptr);
  EXPECT_EQ(FreePool(entries), EFI_SUCCESS);

  EXPECT_EQ(OpenProtocolInformation(controller, &kGuidB, &entries, &n), EFI_NOT_FOUND);
  EXPECT_EQ(entries, nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(OpenProtocolInformation(controller, &kGuidA, nullptr, &n), EFI_INVALID_PARAMETER);
  EXPECT_EQ(OpenProtocolInformation(controller, &kGuidA, &entries, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(OpenProtocolInformation(controller, nullptr, &entries, &n), EFI_INVALID_PARAMETER);
  UINT64 bogus[4] = {};
  EXPECT_EQ(OpenProtocolInformation(bogus, &kGuidA, &entries, &n), EFI_NOT_FOUND);
}

TEST_F(OpenTest, ProtocolsPerHandleListsNewestFirst) {
  int b = 0, c = 0;
  ASSERT_EQ(InstallProtocolInterface(&controller, &kGuidB, EFI_NATIVE_INTERFACE, &b), EFI_SUCCESS);
  ASSERT_EQ(InstallProtocolInterface(&controller, &kGuidC, EFI_NATIVE_INTERFACE, &c), EFI_SUCCESS);
  EFI_GUID** guids = nullptr;
  UINTN n = 0;
  ASSERT_EQ(ProtocolsPerHandle(controller, &guids, &n), EFI_SUCCESS);
  ASSERT_EQ(n, 3u);
  EXPECT_TRUE(CompareGuid(guids[0], &kGuidC));
  EXPECT_TRUE(CompareGuid(guids[1], &kGuidB));
  EXPECT_TRUE(CompareGuid(guids[2], &kGuidA));
  EXPECT_EQ(FreePool(guids), EFI_SUCCESS);
  EXPECT_EQ(ProtocolsPerHandle(controller, nullptr, &n), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ProtocolsPerHandle(controller, &guids, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ProtocolsPerHandle(nullptr, &guids, &n), EFI_INVALID_PARAMETER);
}

TEST_F(OpenTest, UninstallDropsLookupOpensButNotChildOpens) {
  VOID* i = nullptr;
  SetCoreImage();
  ASSERT_EQ(HandleProtocol(controller, &kGuidA, &i), EFI_SUCCESS);
  ASSERT_EQ(OpenProtocol(controller, &kGuidA, &i, agent_a, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  ASSERT_EQ(OpenProtocol(controller, &kGuidA, nullptr, agent_a, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  int b = 0;
  EFI_HANDLE other = NewHandle(&kGuidB, &b);
  ASSERT_EQ(OpenProtocol(other, &kGuidB, &i, agent_a, agent_b, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_SUCCESS);

  EXPECT_EQ(UninstallProtocolInterface(controller, &kGuidA, &payload), EFI_SUCCESS);
  EXPECT_EQ(UninstallProtocolInterface(other, &kGuidB, &b), EFI_ACCESS_DENIED);
  ASSERT_EQ(Opens(other, &kGuidB).size(), 1u);
  EXPECT_EQ(Opens(other, &kGuidB)[0].Attributes, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

}  // namespace
}  // namespace dbtest
