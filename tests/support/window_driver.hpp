// The real main window for tests that walk it the way a user does: built the
// way the program builds it (config.toml in a temporary XDG home, the plugins
// beside the built program found through ZORVIK_APP_DIR), driven by key
// presses in-process under the offscreen platform.
#pragma once

#include <QtTest/QtTest>

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "config/load_save.hpp"
#include "dirs/app_dirs.hpp"
#include "env/default_env.hpp"
#include "i18n/i18n.hpp"
#include "ui/dialog_view.hpp"
#include "ui/main_window.hpp"
#include "zorvik/base/temp_dir.hpp"
#include "zorvik/plugin_host/manifest.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::test_window {

inline std::string read_file(const std::string& path) { return test_support::read_text(path); }

inline void write_file(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

using test_support::app_dir;  // the built application folder the plugins come from
using test_support::have_tool;

// The temporary home of the whole run, set up by `run_window_test`.
inline std::string& root() {
    static std::string path;
    return path;
}

class WindowDriver {
public:
    std::unique_ptr<ui::MainWindow> window;

    app::App& app() { return window->app(); }

    // Writes the configuration with one tab a side and starts the window on
    // it; the caller checks `window` (a failure to start leaves it empty).
    void open(const std::string& left, const std::string& right) {
        auto path = dirs::config_path();
        if (!path) return;
        write_file(*path, "left_tabs = [\"" + left + "\"]\nright_tabs = [\"" + right + "\"]\n");
        config::Config cfg = config::load_config(path);
        i18n::install_catalogues(cfg.language);
        auto host = plugin_host::PluginHost::create(std::chrono::seconds(8));
        auto started = app::App::start(cfg, path, env::default_app_env(host));
        started.first->manifests = plugin_host::load_plugin_manifests(app_dir(), dirs::plugins_dir());
        started.first->program_dir = app_dir();
        window = std::make_unique<ui::MainWindow>(std::move(started));
        window->on_exit = [] {};
        window->resize(1280, 800);
        window->show();
        window->activateWindow();
    }

    void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
        QTest::keyClick(target, k, mods);
        QCoreApplication::processEvents();
    }

    // Moves the active panel's cursor onto `name` (from the top, at most 40 rows).
    bool cursor_to(const std::string& name) {
        key(Qt::Key_Home);
        for (int i = 0; i < 40; ++i) {
            if (app().active_tab().cursor_name() == name) return true;
            key(Qt::Key_Down);
        }
        return app().active_tab().cursor_name() == name;
    }

    // The open alert's title and text, for failure messages.
    std::string describe_dialog() {
        if (!app().dialog) return "no dialog";
        if (auto text = alert_text(); !text.empty()) return text;
        return "dialog " + std::to_string(app().dialog->index());
    }

    // The alert's text, or nothing when no alert is open.
    std::string alert_text() {
        if (!app().dialog) return {};
        if (auto* a = std::get_if<app::dialog::Alert>(&*app().dialog)) return a->title + ": " + a->body;
        return {};
    }

    // `side`'s listing holds `name` (a reload may still be on its way).
    bool listed(app::PanelSide side, const std::string& name) {
        auto& tab = app().panels[side].active_tab();
        if (tab.loading) return false;
        for (const auto& e : tab.visible_entries())
            if (e.name == name) return true;
        return false;
    }

    // No panel reads its folder and no job is running.
    // The dialog and the job slot, for a failure's message.
    std::string jobs_state() {
        std::string s = describe_dialog();
        const auto& running = app().transfers.running();
        if (!running) return s + "; no job";
        s += "; job " + std::to_string(running->id) + " " + running->label.key + ":" + running->label.name + " item '" + running->current_item +
             "' files " + std::to_string(running->files_done) + "/" + std::to_string(running->files_total);
        if (running->outcome)
            s += " outcome " + std::to_string(static_cast<int>(running->outcome->kind)) + " " + running->outcome->message;
        return s + "; waiting " + std::to_string(app().transfers.waiting().size());
    }

    bool idle() {
        for (auto& p : app().panels)
            if (p.active_tab().loading) return false;
        return !app().transfers.running() || app().transfers.running()->outcome.has_value();
    }
};

// The test program's main: a temporary home (HOME and the XDG folders in
// it), the offscreen platform, and the QtTest run of `Test`.
template <typename Test>
int run_window_test(int argc, char** argv, const char* temp_prefix) {
    auto dir = base::TempDir::create(temp_prefix);
    if (!dir) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    root() = dir->path();
    setenv("HOME", (root() + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root() + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root() + "/data").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::filesystem::create_directories(root() + "/home");
    int status = 0;
    {
        QApplication qapp(argc, argv);
        Test test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

}  // namespace zorvik::test_window
