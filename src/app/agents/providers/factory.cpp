#include "app/agents/providers/factory.h"

#include "app/agents/providers/relay_source.h"

#include <mutex>

namespace zephra::agents::providers {

namespace {

std::mutex g_mutex;
std::function<std::shared_ptr<Provider>(const std::string&)>& test_maker() {
    static std::function<std::shared_ptr<Provider>(const std::string&)> maker;
    return maker;
}

std::shared_ptr<Provider> make_gateway_provider(const std::string& model) {
    return std::make_shared<RelaySource>(model);
}

}  // namespace

std::shared_ptr<Provider> create_provider(std::string_view name, const std::optional<std::string>& model) {
    const std::string id = model && !model->empty() ? *model : std::string(name);
    std::function<std::shared_ptr<Provider>(const std::string&)> maker;
    {
        std::lock_guard lock(g_mutex);
        maker = test_maker();
    }
    if (maker) return maker(id);
    return make_gateway_provider(id);
}

void set_provider_maker_for_tests(std::function<std::shared_ptr<Provider>(const std::string& model)> make) {
    std::lock_guard lock(g_mutex);
    test_maker() = std::move(make);
}

}  // namespace zephra::agents::providers
