/*
 * Builds the two name-to-body maps the command registry runs from. Each plain body reads its
 * decoded arguments by position from Args, in the order the registry's command table lists them,
 * calls the module that owns the work and returns a Reply. A deferred body instead hands its work
 * to another thread and answers later through the Continuation it is given; for a worker command
 * found in both maps, the registry runs the deferred one. A wrong position or kind makes Args
 * throw (std::out_of_range or std::bad_variant_access), which the registry turns into a rejection
 * naming the command.
 */
#include "shell/commands.h"

#include <chrono>

#include "config/commands.h"
#include "jobs/commands.h"
#include "printing/commands.h"
#include "printing/image_commands.h"
#include "shell/autostart.h"
#include "shell/tray.h"
#include "shell/update.h"
#include "shell/window_commands.h"
#include "support/pools.h"

namespace mirevale::shell {

namespace {

// A plain JSON value always resolves; an object's keys come over in the sorted order
// nlohmann::json already holds them in.
Reply lift(const nlohmann::json& value) { return nlohmann::ordered_json(value); }

// A failed Result becomes a rejection carrying its error text unchanged; a successful one resolves
// with its value.
Reply lift(const Result<nlohmann::json>& result) {
    if (!result) return Error{result.error()};
    return nlohmann::ordered_json(result.value());
}

}  // namespace

Bodies make_command_bodies() {
    Bodies b;

    // Held by the registry itself.
    b["greet"] = [](const Args& a) { return greet(a.text(0)); };
    b["set_polling_status"] = [](const Args& a) { return set_polling_status(a.flag(0)); };
    b["get_polling_status"] = [](const Args&) { return get_polling_status(); };

    // Configuration and log.
    b["get_config"] = [](const Args& a) { return mirevale::get_config(a.text(0)); };
    // Positions follow the table row: configPath 0, config 1, noPrompt 2; noPrompt decodes to
    // false when absent or null, so leaving it out gives KeyPrompt::Allowed.
    b["save_config"] = [](const Args& a) {
        return mirevale::save_config(a.text(0), a.config(1),
                                     a.flag(2) ? mirevale::KeyPrompt::Never : mirevale::KeyPrompt::Allowed);
    };
    b["get_config_path_command"] = [](const Args&) { return mirevale::get_config_path_command(); };
    b["get_environment_domain_url"] = [](const Args&) { return mirevale::get_environment_domain_url(); };
    b["save_printer_mappings"] = [](const Args& a) { return mirevale::save_printer_mappings(a.text(0), a.json(1)); };
    b["get_latest_logs"] = [](const Args&) { return mirevale::get_latest_logs_command(); };

    // Printers (main-thread commands; they run lpstat, so on the ordered lane).
    b["list_printers"] = [](const Args&) { return lift(printing::list_printers_command()); };
    b["check_printer_availability"] = [](const Args& a) {
        return lift(printing::check_printer_availability_command(a.text(0)));
    };
    b["check_printer_sharing"] = [](const Args& a) { return lift(printing::check_printer_sharing_command(a.text(0))); };
    b["get_printer_troubleshooting_info"] = [](const Args& a) {
        return lift(printing::get_printer_troubleshooting_info_command(a.text(0)));
    };

    // Printing (worker pool).
    b["test_print"] = [](const Args& a) { return lift(printing::test_print_command(a.text(0))); };
    b["test_batched_print"] = [](const Args& a) {
        return lift(printing::test_batched_print_command(a.text(0), a.json(1)));
    };
    b["clear_printer_jobs"] = [](const Args& a) { return lift(printing::clear_printer_jobs_command(a.text(0))); };

    // Print-job service (worker pool).
    b["test_connection"] = [](const Args& a) {
        // Positions are domainUrl 0, key 1, configPath 2.
        return lift(jobs::test_connection_command(a.text(0), a.text(1), a.text(2)));
    };
    b["fetch_printers"] = [](const Args& a) { return lift(jobs::fetch_printers_command(a.text(0), a.text(1))); };
    b["poll_print_jobs"] = [](const Args& a) { return lift(jobs::poll_print_jobs_command(a.text(0), a.text(1))); };

    // Tray and window.
    b["update_tray_status"] = [](const Args&) { return lift(update_tray_status()); };
    b["show_from_tray"] = [](const Args&) { return lift(show_from_tray()); };
    b["force_refresh_dock_icon"] = [](const Args&) { return lift(force_refresh_dock_icon()); };
    b["minimize_to_tray"] = [](const Args&) { return lift(minimize_to_tray()); };

    // Launch at login (worker pool).
    b["enable_autostart"] = [](const Args&) { return lift(enable_autostart()); };
    b["disable_autostart"] = [](const Args&) { return lift(disable_autostart()); };
    b["is_autostart_enabled"] = [](const Args&) { return lift(is_autostart_enabled()); };

    // Updates.
    b["get_app_version"] = [](const Args&) { return lift(get_app_version()); };
    b["open_downloads_folder"] = [](const Args&) { return lift(open_downloads_folder()); };
    // optional_text(1) is an empty optional when baseUrl is absent or null, and the update check
    // receives it that way.
    b["check_for_updates"] = [](const Args& a) { return lift(check_for_updates(a.text(0), a.optional_text(1))); };
    b["download_update"] = [](const Args& a) { return lift(download_update(a.text(0), a.text(1))); };

    return b;
}

// Each body gets mutable Args and a Continuation and must return without waiting; the continuation
// it hands on posts the answer back to the main thread.
DeferredBodies make_deferred_command_bodies() {
    DeferredBodies d;
    // Waits up to 20 s for the keyring's prompt: on the blocking pool, not on a worker.
    d["wait_for_saved_key"] = [](const Args&, Continuation done) {
        // done moves into the posted task, so the worker thread is released at once and the wait's
        // result becomes the reply when the blocking pool finishes.
        blocking_pool().post(
            [done = std::move(done)] { done(mirevale::wait_for_saved_key(std::chrono::seconds(20))); });
    };
    // The reply comes from the blocking pool once the work is done. A Base64
    // image moves into the work, which holds it once.
    auto resolve = [](Continuation done) {
        // Adapts the registry's continuation to a callback taking plain JSON; the print work
        // reports its outcome as a JSON value, which always resolves, never rejects.
        return [done = std::move(done)](nlohmann::json reply) { done(lift(reply)); };
    };
    // take_text moves the Base64 text out of Args, which is why deferred bodies receive Args by
    // non-const reference.
    d["print_image_to_thermal"] = [resolve](Args& a, Continuation done) {
        printing::print_image_to_thermal_command(a.text(0), a.take_text(1), resolve(std::move(done)));
    };
    d["print_image_to_thermal_printer"] = [resolve](Args& a, Continuation done) {
        printing::print_image_to_thermal_printer_command(a.text(0), a.take_text(1), resolve(std::move(done)));
    };
    d["print_image_to_80mm_fast_printer"] = [resolve](Args& a, Continuation done) {
        printing::print_image_to_80mm_fast_printer_command(a.text(0), a.take_text(1), resolve(std::move(done)));
    };
    d["print_image_from_url"] = [resolve](const Args& a, Continuation done) {
        printing::print_image_from_url_command(a.text(0), a.text(1), resolve(std::move(done)));
    };
    // pinValue is read as a strict boolean flag at position 1.
    d["cut_paper"] = [resolve](const Args& a, Continuation done) {
        printing::cut_paper_command(a.text(0), a.flag(1), resolve(std::move(done)));
    };
    d["open_drawer"] = [resolve](const Args& a, Continuation done) {
        printing::open_drawer_command(a.text(0), a.flag(1), resolve(std::move(done)));
    };
    return d;
}

}  // namespace mirevale::shell
