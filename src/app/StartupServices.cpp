/*
 * Wraps a plain function as a receiver screen factory that calls it once per screen.
 */
#include "app/StartupServices.h"

namespace slate::app {

namespace {

class FunctionReceiverScreenFactory final : public ReceiverScreenFactory {
public:
    explicit FunctionReceiverScreenFactory(std::function<std::shared_ptr<ui::ViewController>()> make)
        : make_(std::move(make)) {}
    // An empty function yields a null screen instead of throwing.
    std::shared_ptr<ui::ViewController> makeReceiverScreen() override { return make_ ? make_() : nullptr; }

private:
    std::function<std::shared_ptr<ui::ViewController>()> make_;
};

}  // namespace

std::shared_ptr<ReceiverScreenFactory> ReceiverScreenFactory::fromFunction(
    std::function<std::shared_ptr<ui::ViewController>()> make) {
    return std::make_shared<FunctionReceiverScreenFactory>(std::move(make));
}

}  // namespace slate::app
