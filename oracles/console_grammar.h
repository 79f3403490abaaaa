/*
 * A recogniser of everything the firmware can send to the console: it reads
 * the bytes as they leave UART0 and accepts them only as the messages of the
 * command set, in the order the commands send them (a search's listing after
 * "Nacitam snimace ...", "Hotovo" or "Chyba" after a command that reports
 * one, the twelve lines of the menu in full). Reading and listing lines are
 * parsed, so that a caller can check their contents against the bus.
 *
 * It is the one reader of the console: the campaign, the soak, the tests'
 * sessions, the --log file and the programs' key lists take the console's
 * texts from here (its keys, the menu, what each message prints), so that a
 * new key or message is told here and nowhere else above the firmware.
 */
#ifndef KESTREL_ORACLES_CONSOLE_GRAMMAR_H
#define KESTREL_ORACLES_CONSOLE_GRAMMAR_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "time/scheduler.h"

namespace kestrel::oracle {

enum class MsgKind : std::uint8_t {
    Menu,        // the whole menu
    Chyba,       // "Chyba"
    Hotovo,      // "Hotovo"
    StreamOn,    // "Opakovany vypis - ON"
    StreamOff,   // "Opakovany vypis - OFF"
    Selected,    // "Vybran snimac: N"
    Searching,   // "Nacitam snimace ..."
    ListHeader,  // empty line, "Vypis ROM adres v 0x"
    ListLine,    // "N : hex"
    ModeOne,     // "Mod - 1 snimac"
    ModeAll,     // "Mod - vsechny snimac"
    Eeprom,      // "Nahrat nastaveni na EEPROM"
    Res12,       // "Nastavuji 12b rozliseni pro zvoleny citac"
    Res9,        // "Nastavuji 9b rozliseni pro zvoleny citac"
    Reading,     // "N.snimac: V C"
    Reply,       // a line another key answers with (its `key` tells which)
};
const char *to_string(MsgKind kind);

/* A key of the console: its line in the menu and its name in a program's key list. */
struct ConsoleKey {
    char key;
    const char *menu;  // as the menu prints it, its trailing space included
    const char *help;  // "1 measure": "measure"
};
/* The keys in the menu's order. */
const std::vector<ConsoleKey> &console_keys();

/* A line a key answers with on its own; `verdict`: Hotovo or Chyba follows it. */
struct KeyReply {
    MsgKind kind;
    char key;
    const char *text;
    bool verdict;
};
/* One more key for as long as it lives, its menu line after the others' and
 * its reply: a test's fixture of a firmware with a new key (one at a time,
 * never while another thread reads the console). */
class ExtraKey {
  public:
    ExtraKey(ConsoleKey key, KeyReply reply);
    ~ExtraKey();
    ExtraKey(const ExtraKey &) = delete;
    ExtraKey &operator=(const ExtraKey &) = delete;
};
/* The menu as the firmware prints it, from its leading empty line on, each line ended by `eol`. */
std::string menu_text(const char *eol = "\r\n");
/* "m menu, 1 measure, ..." (each key and its help name), broken before `width` columns, with
 * `first` columns already used on the first line. */
std::string keys_help(std::size_t width = 100, std::size_t first = 0);

struct Message {
    MsgKind kind = MsgKind::Menu;
    sim::Nanos end = 0;  // when its last byte left the transmitter
    /* The key whose command this answers: Chyba and Hotovo ('1' for a bare
     * Chyba, a measurement that failed; '4' after a search; the heading's key
     * after 7, 8, 9), and the replies of keys 2, 3, 6 ('\0' otherwise). */
    char key = '\0';
    unsigned number = 0;  // Selected, ListLine, Reading
    std::string hex;      // ListLine: the code as printed
    int hundredths = 0;   // Reading
    /* Listing and Hotovo of a search: ListLines belong to the Searching or
     * ListHeader message before them. */
};

class ConsoleRecogniser {
  public:
    /* Semantic checks a caller may add: return an empty string to accept. */
    std::function<std::string(const Message &)> check;

    /* One byte as the terminal received it, at time t. */
    void feed(std::uint8_t byte, sim::Nanos t);
    void feed(const std::string &bytes, sim::Nanos t = 0) {
        for (char c : bytes) feed(static_cast<std::uint8_t>(c), t);
    }

    bool ok() const { return error_.empty(); }
    /* The first fault found, with the line it was found in. */
    const std::string &error() const { return error_; }
    /* Nothing half sent: no partial line, no menu or reply still owed. */
    bool complete() const;
    /* What is still owed, for error messages ("" when complete). */
    std::string pending() const;

    const std::vector<Message> &messages() const { return messages_; }
    /* Forgets the messages recognised so far (a reader that takes them as they come). */
    void clear_messages() { messages_.clear(); }
    std::size_t bytes() const { return bytes_; }
    /* Appends what the recogniser's next verdicts depend on (not the messages
     * so far nor the count of bytes): equal at two moments, equal bytes fed
     * from then on get equal verdicts. */
    void append_state(std::string &out) const;
    /* Counts as fed n bytes that would bring it back to the state it is in (a
     * period of a run that repeats), without recognising them again: its
     * state and later verdicts are those of feeding them; messages() leaves
     * their messages out. */
    void skip_repeated(std::size_t bytes) { bytes_ += bytes; }

  private:
    enum class State : std::uint8_t {
        Idle,
        AfterEmpty,  // an empty line: the menu or a list header follows
        Menu,        // inside the menu, menu_line_ lines seen
        Listing,     // list lines after the header
        SearchList,  // after "Nacitam snimace ...": list lines, then Hotovo, or Chyba
        Verdict,     // after a command that ends in Hotovo or Chyba
    };
    void line(const std::string &text, sim::Nanos t);
    bool idle_line(const std::string &text, sim::Nanos t);
    void emit(Message m);
    void fail(const std::string &why, const std::string &text);

    State state_ = State::Idle;
    char verdict_key_ = '\0';  // Verdict: the key of the heading
    unsigned menu_line_ = 0;
    unsigned next_row_ = 1;
    std::string partial_;
    std::string done_;  // the line being judged
    bool cr_ = false;
    std::string error_;
    std::vector<Message> messages_;
    std::size_t bytes_ = 0;
};

/* The console line(s) a message is printed as, without the last line's CR LF
 * (the menu and the list header with their leading empty line). */
std::string text_of(const Message &m);

/* Parses "N : hex" / "N.snimac: V C"; false if the text is not of that form. */
bool parse_list_line(const std::string &text, unsigned &number, std::string &hex);
bool parse_reading_line(const std::string &text, unsigned &number, int &hundredths);

}  // namespace kestrel::oracle

#endif
