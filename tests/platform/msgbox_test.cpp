/*
 * Runs ShowMessageBox without a window. Without a handler, the message goes to standard error and
 * a fixed answer per button set comes back; a ScopedMessageBoxHandler replaces both for as long as
 * it lives.
 */
#include "platform/msgbox.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace melvane {
namespace {

struct Shown {
    MessageKind kind;
    std::string text;
    MessageButtons buttons;
};

TEST(MessageBox, HeadlessDefaultAnswersCautiously) {
    // YesNoCancel answers Cancel, not No; only the plain Ok box has nothing to decline.
    const std::pair<MessageButtons, MessageAnswer> cases[] = {
        {MessageButtons::Ok, MessageAnswer::Ok},
        {MessageButtons::OkCancel, MessageAnswer::Cancel},
        {MessageButtons::OkAbort, MessageAnswer::Abort},
        {MessageButtons::YesNo, MessageAnswer::No},
        {MessageButtons::YesNoCancel, MessageAnswer::Cancel},
        {MessageButtons::AbortRetryIgnore, MessageAnswer::Abort},
    };
    for (const auto& [buttons, answer] : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ShowMessageBox(MessageKind::Confirmation, "Funktion aktivieren?", buttons), answer);
        const std::string written = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(written.find("Funktion aktivieren?"), std::string::npos) << written;
    }
}

TEST(MessageBox, HeadlessDefaultWritesKindAndTextWithPlainLineFeeds) {
    ::testing::internal::CaptureStderr();
    // The break "\n\r" must come out as one '\n'. Called without buttons, a warning offers just
    // Ok, so the line carries no answer, while the confirmation below defaults to YesNo and ends
    // in " -> Nein".
    EXPECT_EQ(ShowMessageBox(MessageKind::Warning, "/data/Melvane\n\rFehler: zweite Zeile"), MessageAnswer::Ok);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Warnung] /data/Melvane\nFehler: zweite Zeile\n");

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ShowMessageBox(MessageKind::Confirmation, "Beenden?"), MessageAnswer::No);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Bestätigung] Beenden? -> Nein\n");
}

TEST(MessageBox, InstalledHandlerReceivesMessagesAndIsRestored) {
    std::vector<Shown> shown;
    {
        // The handler writes into shown by reference, so the vector is declared outside the scope.
        // Its Yes is passed back even for an Ok box, as answers are not checked against the
        // buttons.
        ScopedMessageBoxHandler recorder([&](MessageKind kind, const std::string& text, MessageButtons buttons) {
            shown.push_back({kind, text, buttons});
            return MessageAnswer::Yes;
        });
        EXPECT_EQ(ShowMessageBox(MessageKind::Confirmation, "Frage"), MessageAnswer::Yes);
        EXPECT_EQ(ShowMessageBox(MessageKind::Error, "Fehler"), MessageAnswer::Yes);
        EXPECT_EQ(ShowMessageBox(MessageKind::Information, "Info", MessageButtons::OkAbort), MessageAnswer::Yes);
        // Messages from another thread reach the same handler.
        std::thread([] { ShowMessageBox(MessageKind::Warning, "aus dem Thread"); }).join();
    }
    // The thread was joined inside the scope, so its entry is complete and the order of the four
    // is fixed.
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].kind, MessageKind::Confirmation);
    EXPECT_EQ(shown[0].buttons, MessageButtons::YesNo);
    EXPECT_EQ(shown[1].kind, MessageKind::Error);
    EXPECT_EQ(shown[1].buttons, MessageButtons::Ok);
    EXPECT_EQ(shown[2].text, "Info");
    EXPECT_EQ(shown[2].buttons, MessageButtons::OkAbort);
    EXPECT_EQ(shown[3].text, "aus dem Thread");

    // Back to the headless default.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ShowMessageBox(MessageKind::Confirmation, "x"), MessageAnswer::No);
    ::testing::internal::GetCapturedStderr();
    // Still four entries: the last message did not reach the recorder.
    EXPECT_EQ(shown.size(), 4u);
}

}  // namespace
}  // namespace melvane
