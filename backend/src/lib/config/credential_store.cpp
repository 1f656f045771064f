#include "config/credential_store.h"

#include "config/credential_lock.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <tuple>

#include <qt6keychain/keychain.h>

namespace mirevale::credentials {
namespace {

// A macOS keychain prompt waits for the user; anything longer is a store that hangs.
constexpr auto kTimeLimit = std::chrono::seconds(60);

struct Entry {
    std::mutex mutex;
    std::string service = kService;
    std::string account = kAccount;
};

Entry& entry() {
    static Entry instance;
    return instance;
}

std::pair<QString, QString> current_entry() {
    auto& e = entry();
    std::lock_guard lock(e.mutex);
    return {QString::fromStdString(e.service), QString::fromStdString(e.account)};
}

struct Outcome {
    QKeychain::Error error = QKeychain::NoError;
    std::string message;
    std::string text;
};

// QtKeychain's jobs need a running event loop. They run on a thread of their own
// instead of a nested loop on the caller's thread: the caller is the GUI thread,
// and a nested loop there would let other page commands run in the middle of
// this one. D-Bus (Linux) needs a QCoreApplication; the program always has its
// QApplication, and a caller without one (tests, tools) gets a minimal one that
// lives until the process ends.
class KeychainThread {
public:
    static KeychainThread& instance() {
        static KeychainThread* self = new KeychainThread();  // never destroyed: its thread may outlive statics
        return *self;
    }

    std::future<Outcome> run(std::function<QKeychain::Job*()> make_job) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        QMetaObject::invokeMethod(
            context_,
            [make_job = std::move(make_job), promise] {
                QKeychain::Job* job = make_job();
                job->setAutoDelete(true);
                job->setInsecureFallback(false);
                QObject::connect(job, &QKeychain::Job::finished, [promise](QKeychain::Job* done) {
                    Outcome out;
                    out.error = done->error();
                    out.message = done->errorString().toStdString();
                    if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done)) {
                        out.text = read->textData().toStdString();
                    }
                    promise->set_value(std::move(out));
                });
                job->start();
            },
            Qt::QueuedConnection);
        return future;
    }

private:
    KeychainThread() {
        ensure_application();
        thread_ = new QThread();
        thread_->setObjectName(QStringLiteral("credential-store"));
        context_ = new QObject();
        context_->moveToThread(thread_);
        thread_->start();
        // Stop the thread before the application object goes away.
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, QCoreApplication::instance(),
                         [thread = thread_] {
                             thread->quit();
                             thread->wait(2000);
                         });
    }

    static void ensure_application() {
        if (QCoreApplication::instance() != nullptr) return;
        static int argc = 1;
        static char name[] = "mirevale-printer";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);  // lives for the rest of the process
    }

    QThread* thread_ = nullptr;
    QObject* context_ = nullptr;
};

std::mutex& start_mutex() {
    static std::mutex m;
    return m;
}

Result<Outcome> run_job(std::function<QKeychain::Job*()> make_job) {
    std::future<Outcome> future;
    {
        // The first call creates the thread (and maybe the application object).
        std::lock_guard lock(start_mutex());
        future = KeychainThread::instance().run(std::move(make_job));
    }
    if (future.wait_for(kTimeLimit) != std::future_status::ready) {
        return make_error("the credential store did not answer within 60 seconds");
    }
    return future.get();
}

// A read that found no entry may have met a locked one whose prompt was refused.
Result<std::string> key_from(const Outcome& out, const QString& service, const QString& account) {
    if (out.error == QKeychain::EntryNotFound) {
        if (auto cause = detail::locked_entry_cause(service.toStdString(), account.toStdString())) {
            return make_error("Could not read the key from the credential store: " + *cause);
        }
        return std::string();
    }
    if (out.error != QKeychain::NoError) {
        return make_error("Could not read the key from the credential store: " + out.message);
    }
    return out.text;
}

std::future<Outcome> start_read(const QString& service, const QString& account) {
    std::lock_guard lock(start_mutex());
    return KeychainThread::instance().run([service, account] {
        auto* job = new QKeychain::ReadPasswordJob(service);
        job->setKey(account);
        return job;
    });
}

struct LockedRead {
    std::mutex mutex;
    std::shared_future<Outcome> pending;
    QString service;
    QString account;
};

LockedRead& locked_read() {
    static LockedRead instance;
    return instance;
}

}  // namespace

Status store_key(std::string_view key) {
    const auto [service, account] = current_entry();
    const QString data = QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
    auto outcome = run_job([service = service, account = account, data] {
        auto* job = new QKeychain::WritePasswordJob(service);
        job->setKey(account);
        job->setTextData(data);
        return job;
    });
    if (!outcome) return make_error("Could not save the key in the credential store: " + outcome.error());
    if (outcome.value().error != QKeychain::NoError) {
        return make_error("Could not save the key in the credential store: " + outcome.value().message);
    }
    return ok_status();
}

std::optional<std::string> write_needs_unlock() { return detail::write_needs_unlock(); }

Result<std::string> load_key() {
    const auto [service, account] = current_entry();
    auto outcome = run_job([service = service, account = account] {
        auto* job = new QKeychain::ReadPasswordJob(service);
        job->setKey(account);
        return job;
    });
    if (!outcome) return make_error("Could not read the key from the credential store: " + outcome.error());
    return key_from(outcome.value(), service, account);
}

bool key_locked() {
    const auto [service, account] = current_entry();
    return detail::entry_locked(service.toStdString(), account.toStdString());
}

// No time limit on the read itself: a prompt that is still open is a person
// who has not come yet, and a read given up on would leave its prompt on the
// screen with nobody waiting for its answer. Each call waits a bounded time.
std::optional<Result<std::string>> wait_for_locked_key(std::chrono::milliseconds wait) {
    auto& read = locked_read();
    std::shared_future<Outcome> pending;
    {
        std::lock_guard lock(read.mutex);
        if (!read.pending.valid()) {
            std::tie(read.service, read.account) = current_entry();
            read.pending = start_read(read.service, read.account).share();
        }
        pending = read.pending;
    }
    if (pending.wait_for(wait) != std::future_status::ready) return std::nullopt;
    QString service;
    QString account;
    {
        // The answer is given once; the call after it reads afresh.
        std::lock_guard lock(read.mutex);
        if (read.pending.valid() && read.pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            read.pending = {};
        }
        service = read.service;
        account = read.account;
    }
    try {
        return key_from(pending.get(), service, account);
    } catch (const std::future_error&) {
        // The store's thread ended (the program is quitting) before the read answered.
        return Result<std::string>(
            make_error("Could not read the key from the credential store: the read was abandoned"));
    }
}

Status remove_key() {
    const auto [service, account] = current_entry();
    auto outcome = run_job([service = service, account = account] {
        auto* job = new QKeychain::DeletePasswordJob(service);
        job->setKey(account);
        return job;
    });
    if (!outcome) return make_error("Could not delete the key from the credential store: " + outcome.error());
    const Outcome& out = outcome.value();
    if (out.error != QKeychain::NoError && out.error != QKeychain::EntryNotFound) {
        return make_error("Could not delete the key from the credential store: " + out.message);
    }
    return ok_status();
}

void use_entry_for_testing(std::string service, std::string account) {
    auto& e = entry();
    std::lock_guard lock(e.mutex);
    e.service = std::move(service);
    e.account = std::move(account);
}

}  // namespace mirevale::credentials
