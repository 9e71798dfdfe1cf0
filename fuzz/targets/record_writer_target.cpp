// The record writer with any bytes in every string field: the library's record JSON (made
// valid UTF-8 first, as the record is where outside strings enter), the writers' backstop when
// a string is not, and the database row made from the text. Nothing throws; every text that
// leaves is valid UTF-8 and reads back as the same record.
#include <string>
#include <vector>

#include "flash/record_json.h"
#include "flash/utf8_text.h"
#include "fuzz_check.h"
#include "records/schema.h"

namespace {

// Valid UTF-8 by nlohmann's own strict reading.
bool is_utf8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

void check_valid_utf8(const std::string& raw) {
    std::string text = valid_utf8(raw);
    FUZZ_CHECK(is_utf8(text));
    FUZZ_CHECK(text.find('\0') == std::string::npos);
    FUZZ_CHECK(text.size() <= 3 * raw.size());
    FUZZ_CHECK(valid_utf8(text) == text);  // valid text is left as it is
    if (is_utf8(raw) && raw.find('\0') == std::string::npos) {
        FUZZ_CHECK(text == raw);
    }
}

}  // namespace

void fuzz_record_writer(const std::uint8_t* data, std::size_t size) {
    Chunks chunks{data, size};
    std::vector<std::string> fields;
    const std::uint8_t* chunk;
    std::size_t length;
    while (fields.size() < 11 && chunks.next(&chunk, &length)) {
        fields.emplace_back(reinterpret_cast<const char*>(chunk), length);
    }
    fields.resize(11);
    for (const std::string& field : fields) {
        check_valid_utf8(field);
    }

    vxt7::Record raw;
    raw.port = fields[0];
    raw.usb = vxt7::UsbIdentity{fields[1], fields[2], fields[3], fields[4]};
    raw.firmware_path = fields[5];
    raw.firmware_format = fields[6];
    raw.firmware_sha256 = fields[7];
    raw.image_sha256 = fields[8];
    raw.started = "2026-03-01T08:00:00.000Z";
    raw.result = static_cast<vxt7::Result>(size % 10);

    // The writers' backstop: a record whose strings were never made valid is still written.
    std::string backstop = json_line(record_value(raw));
    FUZZ_CHECK(is_utf8(backstop));
    FUZZ_CHECK(nlohmann::json::parse(backstop, nullptr, false).is_object());

    // As the library makes it: every outside string valid first, so nothing is replaced later.
    vxt7::Record made = raw;
    made.port = valid_utf8(raw.port);
    made.usb = vxt7::UsbIdentity{valid_utf8(fields[1]), valid_utf8(fields[2]), valid_utf8(fields[3]),
                                 valid_utf8(fields[4])};
    made.firmware_path = valid_utf8(raw.firmware_path);
    made.firmware_format = valid_utf8(raw.firmware_format);
    made.firmware_sha256 = valid_utf8(raw.firmware_sha256);
    made.image_sha256 = valid_utf8(raw.image_sha256);
    nlohmann::json record = record_value(made);
    record["id"] = "01900000-0000-7000-8000-000000000001";
    record["station"] = valid_utf8(fields[9]);
    record["host"] = valid_utf8(fields[10]);
    std::string text = json_line(record);
    FUZZ_CHECK(text == record.dump());  // strict dump: nothing needed replacing
    nlohmann::json again = nlohmann::json::parse(text, nullptr, false);
    FUZZ_CHECK(again == record);

    std::vector<std::optional<std::string>> row;
    std::string error;
    FUZZ_CHECK(record_row(text, &row, &error));
    FUZZ_CHECK(row.back() == text);
    for (const auto& value : row) {
        FUZZ_CHECK(!value || (is_utf8(*value) && value->find('\0') == std::string::npos));
    }
    const std::vector<Column>& columns = update_columns();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (std::string(columns[i].name) == "port") {
            FUZZ_CHECK(row[i] && *row[i] == made.port);
        }
        if (std::string(columns[i].name) == "usb_serial") {
            FUZZ_CHECK(row[i] && *row[i] == made.usb->serial);
        }
    }
}
