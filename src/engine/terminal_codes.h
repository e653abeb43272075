// The engine colours its output for a terminal (ECMA-48 escape sequences such as "\x1B[33m"); the
// client shows and logs it as plain text.
#pragma once

#include <QString>

namespace orvik {

// Removes escape sequences from text that arrives in pieces: a sequence cut between two pieces
// is removed as a whole. Control sequences (CSI, also as the single character U+009B), strings
// (OSC, DCS, SOS, PM, APC, ended by BEL or ST) and two-character escapes are removed; all other
// text stays as it is.
class TerminalCodeFilter {
public:
    QString feed(const QString& piece) {
        QString plain;
        plain.reserve(piece.size());
        for (const QChar ch : piece) {
            const char16_t c = ch.unicode();
            switch (state_) {
            case State::text:
                if (c == 0x1b)
                    state_ = State::escape;
                else if (c == 0x9b)
                    state_ = State::control;
                else
                    plain += ch;
                break;
            case State::escape:
                if (c == u'[')
                    state_ = State::control;
                else if (c == u']' || c == u'P' || c == u'X' || c == u'^' || c == u'_')
                    state_ = State::string;
                else if (c >= 0x20 && c <= 0x2f)
                    state_ = State::escape; // intermediate bytes, then the final one
                else
                    state_ = State::text; // the final byte (or a stray character) ends it
                break;
            case State::control:
                if (c >= 0x40 && c <= 0x7e)
                    state_ = State::text;
                else if (c < 0x20 || c > 0x3f)
                    state_ = c == 0x1b ? State::escape : State::text; // malformed: ends here
                break;
            case State::string:
                if (c == 0x07)
                    state_ = State::text;
                else if (c == 0x1b)
                    state_ = State::stringEscape;
                break;
            case State::stringEscape:
                state_ = c == u'\\' ? State::text : State::string;
                break;
            }
        }
        return plain;
    }

private:
    enum class State { text, escape, control, string, stringEscape };
    State state_ = State::text;
};

} // namespace orvik
