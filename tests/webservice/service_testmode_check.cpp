// The client in test mode sends "T" instead of "U"/"U2": the answer is the best record and the
// offered metadata is not stored.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace melvane {
namespace {

TEST(ServiceTestModeTest, TestQueriesAnswerAndStoreNothing) {
    servicetest::TempFolder temp;
    servicetest::RunningService service(temp.path());
    const auto added = servicetest::ClientAdd(servicetest::MakeFingerprint(1), servicetest::MakeTag("Stand"));
    ASSERT_TRUE(added.ok);
    TWebAPI::SetTestMode();
    TWebAPI api;
    for (bool highlight : {false, true}) {
        TWebAPI_Update update;
        update.FGUID = added.fguid;
        update.Tag = servicetest::MakeTag("Testangebot");
        ASSERT_TRUE(api.getAFPTag_Update(update, highlight));
        EXPECT_EQ(update.Tag, servicetest::MakeTag("Stand"));
        EXPECT_EQ(update.retTGUID, added.tguid);
    }
    EXPECT_EQ(service.store().TagCount(), 1);
    // An add in test mode is still an add.
    const auto second = servicetest::ClientAdd(servicetest::MakeFingerprint(2), servicetest::MakeTag("Neu"));
    ASSERT_TRUE(second.ok);
    EXPECT_NE(second.fguid, added.fguid);
    EXPECT_EQ(service.store().FingerprintCount(), 2);
}

}  // namespace
}  // namespace melvane
