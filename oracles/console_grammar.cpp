/*
 * Keeps the console's texts in shared tables and recognises a byte stream made of them. feed()
 * gathers printable bytes up to CR LF, line() judges the finished line by the current state, and
 * emit() hands each recognised message to check, if one is set, and stores it. The menu, the key
 * help, text_of() and the recogniser read the same tables, so an ExtraKey changes what is produced
 * and what is accepted together. The first failure is kept and feed() ignores everything after it.
 * At the end of a stream complete() and pending() tell whether something is still owed.
 */
#include "console_grammar.h"

#include <cstdio>

#include "reference.h"

namespace kestrel::oracle {

namespace {

// Built on first use and modifiable, because ExtraKey appends to it. The order matters: it is the
// order of the menu's lines and of the key help.
std::vector<ConsoleKey> &keys() {
    static std::vector<ConsoleKey> k = {
        {'m', "m - vypis menu ", "menu"},
        {'1', "1 - ukaz teplotu vybraneho snimace ", "measure"},
        {'2', "2 - opakovany vypis teplot ", "repeated mode"},
        {'3', "3 - zmen vybrany snimac ", "next sensor"},
        {'4', "4 - nacti snimace ", "search"},
        {'5', "5 - zobraz nactene snimace ", "list"},
        {'6', "6 - zmen mod vypisu 1 vs All ", "one/all"},
        {'7', "7 - nahraj nastaveni do EEPROM ", "copy to EEPROM"},
        {'8', "8 - nastav 12b rozliseni ", "12-bit"},
        {'9', "9 - nastav 9b rozliseni ", "9-bit"},
    };
    return k;
}
/* The menu's lines before the keys', after its leading empty line. */
const char *const kMenuHead[] = {"", "MENU rizeni DS18B20", ""};
constexpr unsigned kMenuHeadLines = sizeof kMenuHead / sizeof kMenuHead[0];
const char *const kListHeader = "Vypis ROM adres v 0x";
const char *const kSearching = "Nacitam snimace ...";
const char *const kSelected = "Vybran snimac: ";

// Where the last field is true, the command owes a second line, Hotovo or Chyba, and the
// recogniser waits for it in State::Verdict.
std::vector<KeyReply> &replies() {
    static std::vector<KeyReply> r = {
        {MsgKind::StreamOn, '2', "Opakovany vypis - ON", false},
        {MsgKind::StreamOff, '2', "Opakovany vypis - OFF", false},
        {MsgKind::ModeOne, '6', "Mod - 1 snimac", false},
        {MsgKind::ModeAll, '6', "Mod - vsechny snimac", false},
        {MsgKind::Eeprom, '7', "Nahrat nastaveni na EEPROM", true},
        {MsgKind::Res12, '8', "Nastavuji 12b rozliseni pro zvoleny citac", true},
        {MsgKind::Res9, '9', "Nastavuji 9b rozliseni pro zvoleny citac", true},
    };
    return r;
}

/* Menu line i after its leading empty line (the head, then a line a key). */
const char *menu_line(unsigned i) {
    // With three head lines, i = 3 is the first key's line, and ten keys make 13 lines in all. The
    // index is not checked, so callers must stay below menu_lines().
    return i < kMenuHeadLines ? kMenuHead[i] : keys()[i - kMenuHeadLines].menu;
}
unsigned menu_lines() {
    return unsigned(kMenuHeadLines + keys().size());
}

constexpr std::size_t kLongestLine = 64;
constexpr unsigned kMaxRows = 5;

/* A number as "%u" prints it: digits, no sign, no leading zero. */
bool parse_uint(const std::string &s, std::size_t &pos, unsigned &out) {
    // Reads at most six digits, so v cannot overflow; a seventh stays unread for the caller's next
    // comparison to refuse. "0" passes and "07" does not. pos moves even when the parse fails, but
    // out is set only on success.
    const std::size_t start = pos;
    unsigned v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 6) {
        v = v * 10 + unsigned(s[pos] - '0');
        pos++;
    }
    if (pos == start) return false;
    if (s[start] == '0' && pos - start > 1) return false;
    out = v;
    return true;
}

Message message(MsgKind kind, sim::Nanos t, unsigned number = 0, std::string hex = {}, char key = '\0') {
    Message m;
    m.kind = kind;
    m.key = key;
    m.end = t;
    m.number = number;
    m.hex = std::move(hex);
    return m;
}

bool starts_with(const std::string &s, const char *prefix) {
    // Searching backwards from position 0 can match only at the start, so the rest of the string
    // is not scanned.
    return s.rfind(prefix, 0) == 0;
}

}  // namespace

const std::vector<ConsoleKey> &console_keys() {
    return keys();
}

// The menu's length and lines are read from the table anew for each line, so a key added or
// removed while a recogniser is inside a menu would shift what it expects.
ExtraKey::ExtraKey(ConsoleKey key, KeyReply reply) {
    keys().push_back(key);
    replies().push_back(reply);
}

// Removes the last entries, whichever they are, so several ExtraKeys must be destroyed in the
// reverse order of their creation.
ExtraKey::~ExtraKey() {
    keys().pop_back();
    replies().pop_back();
}

std::string menu_text(const char *eol) {
    std::string s = eol;
    for (unsigned i = 1; i < menu_lines(); i++) s += std::string(menu_line(i)) + eol;
    return s;
}

// Fills lines greedily; first is the column where the caller's text already stands. With width 20
// and first 0, "m menu," ends at column 7 and "1 measure," fits (7 + 1 + 10 = 18), but "2 repeated
// mode," would reach 35 and starts a new line. An item longer than the width is not split.
std::string keys_help(std::size_t width, std::size_t first) {
    std::string s;
    std::size_t column = first;
    const std::vector<ConsoleKey> &kKeys = keys();
    for (std::size_t i = 0; i < kKeys.size(); i++) {
        const std::string item =
            std::string(1, kKeys[i].key) + " " + kKeys[i].help + (i + 1 < kKeys.size() ? "," : ".");
        if (i > 0 && column + 1 + item.size() > width) {
            s += "\n";
            column = 0;
        } else if (i > 0) {
            s += " ";
            column++;
        }
        s += item;
        column += item.size();
    }
    return s;
}

std::string text_of(const Message &m) {
    switch (m.kind) {
        case MsgKind::Menu: {
            std::string s = menu_text("\r\n");
            // Drops the final CR LF: the returned texts have no closing line end, while the menu's
            // inner ones stay.
            return s.substr(0, s.size() - 2);
        }
        case MsgKind::Chyba:
            return "Chyba";
        case MsgKind::Hotovo:
            return "Hotovo";
        case MsgKind::Selected:
            return kSelected + std::to_string(m.number);
        case MsgKind::Searching:
            return kSearching;
        case MsgKind::ListHeader:
            // The leading line end is part of this message, since the recogniser accepts the
            // header only after an empty line.
            return std::string("\r\n") + kListHeader;
        case MsgKind::ListLine:
            return std::to_string(m.number) + " : " + m.hex;
        case MsgKind::Reading:
            return std::to_string(m.number) + ".snimac: " + ref_shown(m.hundredths) + " C";
        // The remaining texts come from the table, an ExtraKey's included. If two entries share a
        // kind, the first one's text is returned.
        default:
            for (const KeyReply &r : replies()) {
                if (r.kind == m.kind) return r.text;
            }
            return "";
    }
}

const char *to_string(MsgKind kind) {
    switch (kind) {
        case MsgKind::Menu:
            return "menu";
        case MsgKind::Chyba:
            return "Chyba";
        case MsgKind::Hotovo:
            return "Hotovo";
        case MsgKind::StreamOn:
            return "repeated mode on";
        case MsgKind::StreamOff:
            return "repeated mode off";
        case MsgKind::Selected:
            return "selection";
        case MsgKind::Searching:
            return "search";
        case MsgKind::ListHeader:
            return "list header";
        case MsgKind::ListLine:
            return "list line";
        case MsgKind::ModeOne:
            return "single-sensor mode";
        case MsgKind::ModeAll:
            return "all-sensors mode";
        case MsgKind::Eeprom:
            return "EEPROM";
        case MsgKind::Res12:
            return "12-bit resolution";
        case MsgKind::Res9:
            return "9-bit resolution";
        case MsgKind::Reading:
            return "reading";
        case MsgKind::Reply:
            return "reply";
    }
    return "?";
}

// "%x" drops a leading zero, so byte 0x05 is one digit and the eight bytes take 8 to 16 digits.
// The digits stay one string because the borders between bytes cannot be recovered from it. hex
// may be overwritten even when false is returned.
bool parse_list_line(const std::string &text, unsigned &number, std::string &hex) {
    std::size_t pos = 0;
    if (!parse_uint(text, pos, number)) return false;
    if (text.compare(pos, 3, " : ") != 0) return false;
    hex = text.substr(pos + 3);
    // Eight bytes of "%x": one or two lower-case digits each.
    if (hex.size() < 8 || hex.size() > 16) return false;
    for (char c : hex) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// "21.50" gives whole 21 and digits 5 and 0, so 21 * 100 + 50 = 2150. The sign is read apart from
// the number because parse_uint takes digits only. Once the value is known it is printed again and
// compared with the original text, which refuses any other spelling of the same number.
bool parse_reading_line(const std::string &text, unsigned &number, int &hundredths) {
    std::size_t pos = 0;
    if (!parse_uint(text, pos, number)) return false;
    if (text.compare(pos, 9, ".snimac: ") != 0) return false;
    pos += 9;
    const std::size_t value_start = pos;
    const bool negative = pos < text.size() && text[pos] == '-';
    if (negative) pos++;
    unsigned whole = 0;
    if (!parse_uint(text, pos, whole)) return false;
    if (pos + 3 > text.size() || text[pos] != '.') return false;
    const char d1 = text[pos + 1], d2 = text[pos + 2];
    if (d1 < '0' || d1 > '9' || d2 < '0' || d2 > '9') return false;
    const std::string value = text.substr(value_start, pos + 3 - value_start);
    if (text.substr(pos + 3) != " C") return false;
    const long mag = long(whole) * 100 + (d1 - '0') * 10 + (d2 - '0');
    if (mag > 32768) return false;  // an int16_t in hundredths
    hundredths = int(negative ? -mag : mag);
    // The canonical "%.2f" form only: "-0.00", "+1.00" and the like are not.
    return value == ref_shown(hundredths);
}

void ConsoleRecogniser::fail(const std::string &why, const std::string &text) {
    // Later failures would only follow from the first, so its reason and byte count are the ones
    // kept.
    if (!error_.empty()) return;
    error_ = why + ": \"" + text + "\" (after " + std::to_string(bytes_) + " bytes)";
}

// Writes what decides how the coming bytes are judged. bytes_ and messages_ are left out because
// they grow with the stream: the same place in the grammar then gives the same string however much
// was fed before.
void ConsoleRecogniser::append_state(std::string &out) const {
    out += static_cast<char>(state_);
    out += verdict_key_;
    out += static_cast<char>(cr_);
    out.append(reinterpret_cast<const char *>(&menu_line_), sizeof menu_line_);
    out.append(reinterpret_cast<const char *>(&next_row_), sizeof next_row_);
    // Lengths first: the texts' bounds stay apart.
    for (const std::string *text : {&partial_, &done_, &error_}) {
        const std::size_t n = text->size();
        out.append(reinterpret_cast<const char *>(&n), sizeof n);
        out += *text;
    }
}

// A message that check refuses is still stored, so messages_ then ends with the one that caused
// the error.
void ConsoleRecogniser::emit(Message m) {
    if (check) {
        const std::string why = check(m);
        if (!why.empty()) {
            fail(why, std::string(to_string(m.kind)) + (m.hex.empty() ? "" : " " + m.hex));
        }
    }
    messages_.push_back(std::move(m));
}

// A line is judged when its line feed arrives, so t of that byte becomes the end time of the
// message it completes.
void ConsoleRecogniser::feed(std::uint8_t byte, sim::Nanos t) {
    if (!error_.empty()) return;
    bytes_++;
    if (cr_) {
        cr_ = false;
        if (byte != '\n') {
            fail("carriage return without line feed", partial_);
            return;
        }
        // Two buffers that keep their capacity: a line costs no allocation.
        done_.swap(partial_);
        line(done_, t);
        done_.clear();
        return;
    }
    if (byte == '\r') {
        cr_ = true;
    } else if (byte == '\n') {
        fail("line feed without carriage return", partial_);
    } else if (byte < 0x20 || byte >= 0x7F) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", byte);
        fail(std::string("byte ") + hex + " is no character of the firmware's texts", partial_);
    } else if (partial_.size() >= kLongestLine) {
        fail("line longer than any message", partial_);
    } else {
        partial_.push_back(static_cast<char>(byte));
    }
}

// Judges a line that may begin a new message. The return value is false when the line was refused,
// in which case fail() has already recorded why.
bool ConsoleRecogniser::idle_line(const std::string &text, sim::Nanos t) {
    Message m = message(MsgKind::Chyba, t);
    unsigned n = 0;
    if (text.empty()) {
        state_ = State::AfterEmpty;
        return true;
    }
    // The table goes first and needs an exact match, so the replies of an ExtraKey are recognised
    // without a case of their own.
    for (const KeyReply &r : replies()) {
        if (text != r.text) continue;
        m.kind = r.kind;
        m.key = r.key;
        if (r.verdict) {
            state_ = State::Verdict;
            verdict_key_ = r.key;
        }
        emit(std::move(m));
        return true;
    }
    // A Chyba that belongs to a search or to an owed verdict is taken by line() in those states
    // and does not get here.
    if (text == "Chyba") {
        m.kind = MsgKind::Chyba;  // alone: key 1's measurement failed
        m.key = '1';
    } else if (starts_with(text, kSelected)) {
        std::size_t pos = std::char_traits<char>::length(kSelected);
        // The number must reach the end of the line and lie in 1 to 5: "Vybran snimac: 3" passes,
        // while a trailing space or a 6 is refused.
        if (!parse_uint(text, pos, n) || pos != text.size() || n < 1 || n > kMaxRows) {
            fail("malformed selection", text);
            return false;
        }
        m.kind = MsgKind::Selected;
        m.number = n;
        m.key = '3';
    } else if (text == kSearching) {
        m.kind = MsgKind::Searching;
        m.key = '4';
        state_ = State::SearchList;
        next_row_ = 1;
    } else if (text.find(".snimac: ") != std::string::npos) {
        int h = 0;
        if (!parse_reading_line(text, n, h) || n < 1 || n > kMaxRows) {
            fail("malformed reading", text);
            return false;
        }
        // The key stays '\0' here, unlike in the other messages of this function.
        m.kind = MsgKind::Reading;
        m.number = n;
        m.hundredths = h;
    } else if (text == "Hotovo") {
        fail("Hotovo without a command that reports it", text);
        return false;
    } else {
        std::string hex;
        // Tries the list format only to choose the more telling error; the line is refused either
        // way.
        fail(parse_list_line(text, n, hex) ? "list line outside a listing" : "no message of the firmware",
             text);
        return false;
    }
    emit(std::move(m));
    return true;
}

void ConsoleRecogniser::line(const std::string &text, sim::Nanos t) {
    unsigned n = 0;
    std::string hex;
    switch (state_) {
        case State::Idle:
            idle_line(text, t);
            return;
        case State::AfterEmpty:
            // An empty line opens both the menu and the listing, so only the line after it tells
            // which has begun.
            if (text == menu_line(1)) {
                state_ = State::Menu;
                menu_line_ = 2;
            } else if (text == kListHeader) {
                state_ = State::Listing;
                next_row_ = 1;
                emit(message(MsgKind::ListHeader, t));
            } else {
                fail("an empty line that begins neither the menu nor the list", text);
            }
            return;
        case State::Menu:
            if (text != menu_line(menu_line_)) {
                fail("menu line " + std::to_string(menu_line_) + " differs", text);
                return;
            }
            // The menu is reported once, when its last line matches: with 13 lines that is when
            // the counter goes from 12 to 13. The message gets the time of that last line.
            if (++menu_line_ == menu_lines()) {
                state_ = State::Idle;
                emit(message(MsgKind::Menu, t));
            }
            return;
        case State::Listing:
            if (parse_list_line(text, n, hex)) {
                // Rows must count 1, 2, 3 and so on without gaps or repeats, up to 5.
                if (n != next_row_ || n > kMaxRows) {
                    fail("list line out of order", text);
                    return;
                }
                next_row_++;
                emit(message(MsgKind::ListLine, t, n, hex));
                return;
            }
            // The listing has no closing line, so the line that ends it is judged as the start of
            // something new. Idle must be set first, because idle_line() changes the state only
            // for lines that open a longer message; setting it afterwards would wipe that out.
            state_ = State::Idle;  // a listing ends with whatever comes next
            idle_line(text, t);
            return;
        case State::SearchList:
            if (parse_list_line(text, n, hex)) {
                if (n != next_row_ || n > kMaxRows) {
                    fail("list line out of order", text);
                    return;
                }
                next_row_++;
                emit(message(MsgKind::ListLine, t, n, hex));
            } else if (text == "Hotovo") {
                state_ = State::Idle;
                emit(message(MsgKind::Hotovo, t, 0, {}, '4'));
            } else if (text == "Chyba" && next_row_ == 1) {
                state_ = State::Idle;
                emit(message(MsgKind::Chyba, t, 0, {}, '4'));
            } else {
                fail("a search ends with its listing and Hotovo, or with Chyba alone", text);
            }
            return;
        case State::Verdict:
            if (text == "Hotovo" || text == "Chyba") {
                state_ = State::Idle;
                // The verdict carries the key of the command that owed it, stored by idle_line(),
                // so a reader of the messages can tell whose result it is.
                emit(message(text == "Hotovo" ? MsgKind::Hotovo : MsgKind::Chyba, t, 0, {}, verdict_key_));
            } else {
                fail("the command owes Hotovo or Chyba", text);
            }
            return;
    }
}

// Listing counts as complete because nothing marks its end. error_ is not consulted, so a caller
// has to look at it separately.
bool ConsoleRecogniser::complete() const {
    return partial_.empty() && !cr_ && (state_ == State::Idle || state_ == State::Listing);
}

// Returns an empty string in just the cases where complete() is true; the two must be changed
// together.
std::string ConsoleRecogniser::pending() const {
    if (!partial_.empty() || cr_) return "a partial line \"" + partial_ + "\"";
    switch (state_) {
        case State::AfterEmpty:
            return "the line after an empty line";
        case State::Menu:
            return "the rest of the menu";
        case State::SearchList:
            return "the end of a search";
        case State::Verdict:
            return "Hotovo or Chyba";
        default:
            return "";
    }
}

}  // namespace kestrel::oracle
