/*
 * Supplies sample receipt mails paired with the record expected from each, so that rendering,
 * probing and harvesting can be checked against the same data. One helper builds the full record
 * from the six values that vary, and the sample list calls it for each mail. The round-trip tests
 * pick samples by position as well as looping over them, so the order of the list matters.
 */
#pragma once

#include "core/json.h"

#include <string>
#include <vector>

// Receipt mails as the four platforms write them (names and numbers invented), with
// the fields their recogniser must read.
namespace tallywick::mail::receipt_samples {

struct Sample {
    std::string name;
    std::string subject;
    // Must contain " <": the harvesting test splits the display name from the address there, and
    // substr throws when the mark is not found.
    std::string sender;
    std::string body;
    std::string date_header;
    core::Json fields; // the whole fields record
};

// Tests compare whole records, so the blank keys count as much as the filled ones. The type is
// written under both Type and category.
inline core::Json fields(std::string date, std::string purchaser, std::string seller, std::string amount,
    std::string number, std::string type)
{
    return core::Json {
        { "is_invoice", true },
        { "Date", date },
        { "Purchaser", purchaser },
        { "Seller", seller },
        { "Amount", amount },
        { "InvoiceCode", "" },
        { "InvoiceNumber", number },
        { "Type", type },
        { "category", type },
        { "Departure_Date", "" },
        { "Departure_City", "" },
        { "Destination_City", "" },
    };
}

inline std::vector<Sample> platform_samples()
{
    // Each mail strains a different reading: a seller on the line after its label, "￥1,280.00"
    // becoming "1280.00", "45.5" becoming "45.50", and a date found only in the mail's date
    // header.
    return {
        { "baiwang", "【电子发票下载】您收到一张电子发票", "百望云 <noreply@baiwang.com>",
            "尊敬的客户，您好：\n"
            "杭州西湖食府餐饮管理有限公司为您开具了电子发票，请查收。\n"
            "发票号码：25332000000123456789\n"
            "开票日期：2025年09月05日\n"
            "发票金额：288.50元\n"
            "购方名称：上海岚澈投资有限公司\n"
            "如需下载发票文件，请点击下方链接或登录百望云查看。\n",
            "Fri, 05 Sep 2025 12:01:00 +0800",
            fields("20250905", "上海岚澈投资有限公司", "杭州西湖食府餐饮管理有限公司", "288.50", "25332000000123456789", "餐饮") },
        { "fpyun", "数电发票已成功开具", "发票云 <service@fpyun.com>",
            "您好！您的数电发票已成功开具，详情如下：\n"
            "发票号码：25312000000987654321\n"
            "开票日期：2025-09-08\n"
            "购方名称：上海岚澈投资有限公司\n"
            "销方名称：\n"
            "  上海静安万豪酒店有限公司\n"
            "价税合计：￥1,280.00\n"
            "本邮件由发票云自动发送，请勿直接回复。\n",
            "Mon, 08 Sep 2025 21:15:00 +0800",
            fields("20250908", "上海岚澈投资有限公司", "上海静安万豪酒店有限公司", "1280.00", "25312000000987654321", "住宿发票") },
        { "51fapiao", "您收到一张来自【北京金拱门食品有限公司】的电子发票", "51发票 <invoice@51fapiao.cn>",
            "尊敬的用户：\n"
            "您收到一张来自【北京金拱门食品有限公司】的电子发票，金额为 45.5 元。\n"
            "发票号码：25112000000011223344\n"
            "请登录51发票查看和下载，感谢您的使用。\n",
            "Tue, 09 Sep 2025 18:20:00 +0800",
            fields("20250909", "未知购买方", "北京金拱门食品有限公司", "45.50", "25112000000011223344", "餐饮") },
        { "icloud", "您的 Apple 收据", "Apple <no_reply@email.apple.com>",
            "收据\n"
            "Apple ID: zhang.wei@example.com\n"
            "日期: 2025年9月10日\n"
            "文稿编号: 202509101234\n"
            "iCloud+ 200 GB 月度订阅        ¥21.00\n"
            "小计 ¥21.00\n"
            "总计 ¥21.00\n"
            "云上艾珀（贵州）技术有限公司 运营 iCloud 服务\n",
            "Wed, 10 Sep 2025 08:00:00 +0800",
            fields("20250910", "个人", "云上艾珀（贵州）技术有限公司", "21.00", "202509101234", "其他") },
    };
}

}
