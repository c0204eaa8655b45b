/*
 * Builds the instruction text for the model from a fixed table of lines, the document type names
 * and optional extra rules. The table holds its lines without indentation; the builder adds that
 * by position and fills the type list into the line that has the placeholder. Blank extra rules
 * leave the fixed text as it is.
 */
#include "extract/extraction_prompt.h"

#include "core/unicode.h"
#include "extract/document_types.h"

#include <array>

namespace tallywick::extract {

namespace {

// The instruction lines in order; blank lines are empty here and get their indent below.
constexpr std::array<char const*, 23> PROMPT_LINES { {
    R"TW(请从以下提取出的票据文本中提取关键信息，并严格且只能输出一个合法的 JSON 对象。绝对不要输出任何 markdown 标记（如 ```json），直接返回大括号 {} 包裹的内容。)TW",
    R"TW()TW",
    R"TW(【补丁规则】：)TW",
    R"TW(1. 商家名称净化：在提取 `Seller`（销售方/商家）时，必须去除冗余的后缀（如“xx分店”、“xx餐饮管理有限公司”等），保留核心品牌名（例如将“北京麦当劳食品有限公司南京路分店”简化为“北京麦当劳”）。这样生成的文件夹和文件名会更整洁。)TW",
    R"TW(2. 金额强约束：在提取 `Amount` 时，必须寻找票据上标注为“价税合计”或“小写金额”的数值。如果发现有负数金额（红字对冲票），请在 Amount 前保留负号。)TW",
    R"TW(3. 火车票字段兜底：若判定 Type 为火车票，必须提取 [出发城市] 和 [到达城市]。如果票据模糊无法确认城市，请在对应字段（Departure_City, Destination_City）填入 "未知"，严禁胡乱猜测。)TW",
    R"TW(4. 日期识别补丁：注意：外资酒店账单(Folio)日期常采用 DD/MM/YY 格式（如 25/09/25 实际是 2025年9月25日）。请结合上下文推断年份，切勿将'日'当成'年'，统一提取为 YYYYMMDD 格式。)TW",
    R"TW()TW",
    R"TW(必须提取并包含以下精确字段：)TW",
    R"TW({)TW",
    R"TW("is_invoice": true或false (布尔值，是否为有效发票、收据或行程单等凭证),)TW",
    R"TW("Date": "严格使用YYYYMMDD格式，例如20260215",)TW",
    R"TW("Purchaser": "购买方抬头全称。如果票面只有个人姓名或无公司名，请据实提取姓名或填'个人'。",)TW",
    R"TW("Seller": "开出该票据的商户或机构名称。遵循商家名称净化规则。如果是火车票/高铁票，固定填'中国铁路'；机票填对应航空公司；滴滴填'滴滴出行'。",)TW",
    R"TW("Amount": "遵循金额强约束规则提取的数字，保留两位小数。如145.00或-145.00，无金额则返回0.00",)TW",
    R"TW("InvoiceCode": "发票代码(如有则提供，否则返回空字符串"")",)TW",
    R"TW("InvoiceNumber": "发票号码(如有则提供，否则返回空字符串"")",)TW",
    R"TW("Type": "必须从 {TYPE_CHOICES} 中选择。注意：带税务局监制章的选'住宿发票'；酒店打印的消费明细/宾客账单选'住宿水单'。",)TW",
    R"TW("category": "结合整体信息的归档分类短词，如'打车'、'火车票'、'餐饮'等",)TW",
    R"TW("Departure_Date": "仅当 Type 为火车票时提供，格式如同Date，其他为空",)TW",
    R"TW("Departure_City": "仅当 Type 为火车票时提供。遵循火车票字段兜底规则，模糊则填'未知'",)TW",
    R"TW("Destination_City": "仅当 Type 为火车票时提供。遵循火车票字段兜底规则，模糊则填'未知'")TW",
    R"TW(})TW",
} };

}

std::string type_choices_text()
{
    std::string out = "[";
    bool first = true;
    // The separator goes before each name but the first, so names A and B give "['A', 'B']".
    for (auto const& name : get_document_type_names()) {
        if (!first)
            out += ", ";
        first = false;
        out += "'" + name + "'";
    }
    return out + "]";
}

std::string build_extraction_prompt(std::string_view custom_rules)
{
    std::string const choices = type_choices_text();
    std::string prompt = "\n";
    for (size_t i = 0; i < PROMPT_LINES.size(); ++i) {
        // Positions count from 1. Inserting or removing a table entry shifts the positions tested
        // below, which must then be changed with it.
        size_t line = i + 1;
        std::string text = PROMPT_LINES[i];
        // Of the two blank entries, the second in the table becomes eight spaces, while the eighth
        // stays a bare line break.
        if (line == 2) {
            prompt += std::string(8, ' ');
        } else if (!text.empty()) {
            if (auto at = text.find("{TYPE_CHOICES}"); at != std::string::npos)
                text.replace(at, std::string_view("{TYPE_CHOICES}").size(), choices);
            // Positions 11 to 22 are the JSON members, "is_invoice" to "Destination_City"; they
            // sit four columns deeper than the braces at 10 and 23.
            prompt += std::string(line >= 11 && line <= 22 ? 12 : 8, ' ') + text;
        }
        prompt += "\n";
    }
    prompt += std::string(8, ' ');
    // Trimming serves the blank test alone; the rules are appended exactly as passed.
    if (!core::python_strip(custom_rules).empty()) {
        prompt += "\n此外要求：\n";
        prompt += custom_rules;
        prompt += "\n";
    }
    return prompt;
}

}
