#include "app/tools/calc/calculator.h"

#include <exception>

#include "app/tools/calc/calc_eval.h"

namespace zephra::tools {

std::string CalculatorTool::description() const {
    return "Evaluate a mathematical expression and return the result.";
}

Json CalculatorTool::input_schema() const {
    Json expression = Json::object();
    expression["type"] = "string";
    expression["description"] = "A math expression, e.g. '2 + 3 * 4'";
    Json properties = Json::object();
    properties["expression"] = std::move(expression);
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = Json::array({"expression"});
    return schema;
}

ToolResult CalculatorTool::execute(const Json& input_data, SharedToolState* shared_state) {
    try {
        std::string expression = "0";
        if (input_data.is_object()) {
            if (auto it = input_data.find("expression"); it != input_data.end()) {
                if (!it->is_string()) return failed_call(shared_state, "Error: expression must be a string, got " + utils::dump_text(*it));
                expression = it->get<std::string>();
            }
        }
        return evaluate_arithmetic(expression);
    } catch (const std::exception& e) {
        return failed_call(shared_state, std::string("Error: ") + e.what());
    }
}

}  // namespace zephra::tools

ZEPHRA_TOOL_MODULE(calculator, zephra::tools::CalculatorTool)
