#include "app/utils/error_kind.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace zephra {

std::string exception_type_name(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                      std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    if (auto lt = name.find('<'); lt != std::string::npos) name.resize(lt);
    if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
    return name;
}

std::string error_kind(const std::exception& e) {
    if (dynamic_cast<const TypeError*>(&e)) return "TypeError";
    if (dynamic_cast<const ValueError*>(&e) || typeid(e) == typeid(std::invalid_argument)) return "ValueError";
    if (dynamic_cast<const RuntimeError*>(&e) || typeid(e) == typeid(std::runtime_error)) return "RuntimeError";
    return exception_type_name(e);
}

std::string error_text(const std::exception& e) { return error_kind(e) + ": " + e.what(); }

}  // namespace zephra
