// The turnstile beside a shared database: SQLite's lock has no queue, so a
// waiter that has waited long says so by holding a lock on
// "<database>.dbwait", and every other process that wants the database lets
// it go first while it does. Only ever an order of turns: a turnstile that
// cannot be opened or locked changes nothing but fairness, and nobody defers
// to it for long.
#pragma once

#include <QByteArray>
#include <QString>

namespace kestrix_cli {

class Turnstile {
public:
    explicit Turnstile(const QString& databasePath);
    ~Turnstile();
    Turnstile(const Turnstile&) = delete;
    Turnstile& operator=(const Turnstile&) = delete;

    // Takes the turnstile, when no other waiter holds it; true while this
    // process holds it.
    bool Announce();
    // Lets it go (the lock was had, or the wait ended).
    void Withdraw();
    bool Held() const { return m_held; }
    // True while another process holds it.
    bool OtherWaiting();

private:
    bool Open();

    QByteArray m_databasePath;
    QByteArray m_path;
    int m_fd = -1;
    bool m_held = false;
    bool m_unusable = false;  // cannot be opened here: never tried again
};

}  // namespace kestrix_cli
