#pragma once
// Plays the user in front of the message boxes: answers from a script, in order, and records
// every box shown (kind, text, buttons). A box beyond the script gets the cautious answer.
#include <deque>
#include <string>
#include <vector>

#include "platform/msgbox.h"

namespace melvane::testing {

struct ShownBox {
    MessageKind kind;
    std::string text;
    MessageButtons buttons;
};

class MessageScript {
public:
    explicit MessageScript(std::deque<MessageAnswer> answers = {})
        : answers_(std::move(answers)),
          scope_([this](MessageKind kind, const std::string& text, MessageButtons buttons) {
              shown.push_back({kind, text, buttons});
              if (answers_.empty() || buttons == MessageButtons::Ok) return CautiousAnswer(buttons);
              const MessageAnswer answer = answers_.front();
              answers_.pop_front();
              return answer;
          }) {}

    std::vector<ShownBox> shown;

private:
    std::deque<MessageAnswer> answers_;
    ScopedMessageBoxHandler scope_;
};

}  // namespace melvane::testing
