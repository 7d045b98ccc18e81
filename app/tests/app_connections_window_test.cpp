// Network connections in the real window over the real FTP plugin and a
// pyftpdlib server on 127.0.0.1: the connection dialog opens and lists the
// share and warns that FTP sends the password in clear, F5 copies a file out
// through the job queue, a saved connection keeps its password in the
// keyring (never in the configuration or on the plugin's command line),
// reopens from the saved list without asking, and a restored tab on it
// reopens the share; a network tab's path bar edits as typed and its folder
// bookmarks whole.
#include <QtTest/QtTest>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "config/toml_write.hpp"
#include "env/default_env.hpp"
#include "i18n/i18n.hpp"
#include "ui/dialog_view.hpp"
#include "ui/main_window.hpp"
#include "ui/panel_view.hpp"
#include "memory_keyring.hpp"
#include "zorvik/plugin_host/manifest.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik;
using namespace zorvik::app;
using zorvik::env::default_app_env;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUser = "tester";
// The space in it survives because execl passes each argument on as it is, without a shell
// splitting it.
constexpr const char* kPassword = "s3cret pass";

// The test FTP server, serving `root` to kUser.
class FtpServer {
public:
    // Starts the Python server as a child process and learns its port from a file the script
    // writes. Port 0 means that no port was read, which initTestCase checks.
    explicit FtpServer(const test_support::TempFolder& tmp) {
        root_ = tmp.mkdir("ftp-root");
        const std::string log = tmp.sub("ftp-commands.log");
        const std::string port_file = tmp.sub("ftp-port");
        const std::string script = test_support::source_dir() + "/plugins/ftpvane/tests/ftp_server.py";
        // The child becomes the server through execl. If that fails, _exit ends it at once without
        // running the parent's exit handlers or flushing its copied buffers.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/usr/bin/python3", "python3", script.c_str(), root_.c_str(), kUser, kPassword, log.c_str(),
                    port_file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Waits up to 1000 × 10 ms, about ten seconds, for the port file to appear.
        for (int i = 0; i < 1000 && !fs::exists(port_file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string text = test_support::read_text(port_file);
        port_ = text.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(text));
    }
    // Terminates the server and then waits for it, so that no zombie process remains. The check on
    // the pid matters: kill with -1, the value after a failed fork, would signal every process the
    // user may signal.
    ~FtpServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::uint16_t port() const { return port_; }
    const std::string& root() const { return root_; }

private:
    std::string root_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace

// Qt Test runs the private slots in the order they are declared, with initTestCase first and
// cleanupTestCase last. The server and the keyring are shared by all of them, while each test
// opens its own window and destroys it at its end.
class ConnectionsWindowTest : public QObject {
    Q_OBJECT

    test_support::TempFolder root_;
    // Declared after root_, so the server is stopped before the folder object it serves from is
    // destroyed.
    std::unique_ptr<FtpServer> server_;
    std::shared_ptr<app_tests::MemoryKeyring> keyring_ = std::make_shared<app_tests::MemoryKeyring>();
    std::unique_ptr<ui::MainWindow> window_;

    App& app() { return window_->app(); }
    ui::DialogOverlay* overlay() { return window_->dialog_overlay(); }
    QWidget* content() { return overlay()->content(); }
    // Sends the key to whatever has the focus, as a user's keystroke would go, and to the window
    // when nothing has it. Pending events are handled before returning.
    void key(Qt::Key k) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window_.get();
        QTest::keyClick(target, k);
        QCoreApplication::processEvents();
    }
    // Matches the visible text or the object name and returns the first hit, or null when there is
    // none.
    QPushButton* button(QWidget* in, const QString& text_or_name) {
        for (auto* b : in->findChildren<QPushButton*>())
            if (b->text() == text_or_name || b->objectName() == text_or_name) return b;
        return nullptr;
    }
    bool lists(const Tab& t, const std::string& name) {
        for (const auto& e : t.entries)
            if (e.name == name) return true;
        return false;
    }
    // Must equal what the app builds for this account: user, host and port, with no password. It
    // needs the running server for the port.
    std::string base_url() const {
        return "ftp://" + std::string(kUser) + "@127.0.0.1:" + std::to_string(server_->port());
    }

    // Builds the window on the default environment with the plugins found in the application
    // folder, and returns once the active tab has finished loading.
    void open_window(config::Config cfg) {
        auto host = plugin_host::PluginHost::create(std::chrono::seconds(8));
        AppEnv env = default_app_env(host);
        // Replaces the default keyring before the environment is moved into the app, so that the
        // tests work on the in-memory one.
        env.keyring = keyring_;
        auto manifests = plugin_host::load_plugin_manifests(test_support::app_dir(), std::nullopt);
        window_ = std::make_unique<ui::MainWindow>(
            App::start(std::move(cfg), std::nullopt, std::move(env), std::move(manifests), test_support::app_dir()));
        window_->on_exit = [] {};
        window_->resize(1100, 760);
        window_->show();
        // Keyboard tests need an active window, because key() goes by the focused widget.
        window_->activateWindow();
        QTRY_VERIFY(!app().active_tab().loading);
    }
    // The test server as a saved connection, its password in the keyring.
    config::NetworkShare saved_share() {
        // Also puts the password into the keyring under the share's account. Call it before
        // open_window when a tab of this share is to be restored, as restoring reads the password.
        config::NetworkShare share;
        share.label = "Saved FTP";
        share.scheme = "ftp";
        share.host = "127.0.0.1";
        share.port = server_->port();
        share.user = kUser;
        keyring_->store("zorvik", connection::keyring_account(share), kPassword);
        return share;
    }
    void type_field(const char* key_name, const QString& text) {
        auto* input = content()->findChild<QLineEdit*>(QStringLiteral("field:%1").arg(QLatin1String(key_name)));
        QVERIFY2(input, key_name);
        // Clears the field first. The port field starts with a default, and typing would otherwise
        // add to it.
        input->selectAll();
        QTest::keyClick(input, Qt::Key_Backspace);
        QTest::keyClicks(input, text);
    }

private slots:
    void initTestCase() {
        // The tests find buttons and labels by their English texts, so the catalogue must be in
        // place before a window is built.
        i18n::install_catalogues("en");
        server_ = std::make_unique<FtpServer>(root_);
        QVERIFY(server_->port() != 0);
        fs::create_directories(server_->root() + "/pub");
        // The files are put straight on disk under the served folder. Each stream is a temporary
        // that closes at the end of its statement, so the content is complete before a test lists
        // it.
        std::ofstream(server_->root() + "/pub/hello.txt") << "hello over ftp\n";
        std::ofstream(server_->root() + "/top.txt") << "top\n";
    }

    void the_connection_dialog_opens_the_share_and_f5_copies_out_of_it() {
        const std::string local = root_.mkdir("local");
        config::Config cfg;
        // Both panels show the same local folder. The connection opens in the active one, and the
        // other remains the target of the copy.
        cfg.left_tabs = {local};
        cfg.right_tabs = {local};
        open_window(cfg);

        auto* connect = button(window_.get(), QStringLiteral("Connect"));
        QVERIFY(connect);
        connect->click();
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::ConnectionEditor>(*app().dialog));
        // The plugins offered are those whose manifests were found; SMB's
        // fields come from its manifest and it has no clear-text warning.
        auto* smb = button(content(), QStringLiteral("plugin:smb"));
        QVERIFY(smb);
        smb->click();
        // Waits for the share field as proof that the form was rebuilt for SMB. Only then does the
        // missing warning on the next line mean anything. The switch back to FTP uses the warning
        // in the same way.
        QTRY_VERIFY(content()->findChild<QLineEdit*>(QStringLiteral("field:share")));
        QVERIFY(!content()->findChild<QLabel*>(QStringLiteral("connection-cleartext")));
        auto* ftp = button(content(), QStringLiteral("plugin:ftp"));
        QVERIFY(ftp);
        ftp->click();
        QTRY_VERIFY(content()->findChild<QLabel*>(QStringLiteral("connection-cleartext")));
        QVERIFY(!content()->findChild<QLineEdit*>(QStringLiteral("field:share")));
        {
            // The reference leads into the open dialog, so the block keeps it from outliving the
            // steps that change or close that dialog.
            const auto& e = std::get<dialog::ConnectionEditor>(*app().dialog);
            QCOMPARE(e.plugins[e.plugin].first, std::string("ftp"));
        }
        auto* warning = content()->findChild<QLabel*>(QStringLiteral("connection-cleartext"));
        QVERIFY(warning->text().contains(QStringLiteral("unencrypted")));
        QCOMPARE(content()->findChild<QLineEdit*>(QStringLiteral("field:password"))->echoMode(), QLineEdit::Password);
        // Required fields carry an asterisk; the optional password does not.
        QStringList labels;
        for (auto* l : content()->findChildren<QLabel*>()) labels << l->text();
        QVERIFY(labels.contains(QStringLiteral("Host *")));
        QVERIFY(labels.contains(QStringLiteral("Password")));
        // The name field exists only while saving is switched on; it appears after the check box
        // is clicked below.
        QVERIFY(!content()->findChild<QLineEdit*>(QStringLiteral("connection-name")));

        type_field("host", QStringLiteral("127.0.0.1"));
        type_field("port", QString::number(server_->port()));
        type_field("user", QString::fromLatin1(kUser));
        type_field("password", QString::fromLatin1(kPassword));
        // Enter in a field does not connect.
        key(Qt::Key_Return);
        QVERIFY(app().dialog && std::holds_alternative<dialog::ConnectionEditor>(*app().dialog));
        content()->findChild<QCheckBox*>(QStringLiteral("connection-save"))->click();
        QTRY_VERIFY(content()->findChild<QLineEdit*>(QStringLiteral("connection-name")));
        QTest::keyClicks(content()->findChild<QLineEdit*>(QStringLiteral("connection-name")),
                         QStringLiteral("Test FTP"));
        button(content(), QStringLiteral("connection-connect"))->click();

        QTRY_VERIFY(!app().dialog);
        QCOMPARE(app().active_tab().vfs->base_url(), base_url());
        // The listing comes from a plugin process over a real connection, so it gets 20 seconds
        // instead of the shorter default wait.
        QTRY_VERIFY_WITH_TIMEOUT(!app().active_tab().loading && lists(app().active_tab(), "pub"), 20000);
        QVERIFY(lists(app().active_tab(), "top.txt"));
        // The share opens in a tab of its own beside the local one: one before, two now.
        QCOMPARE(app().panels[app().active_side].tabs.size(), std::size_t{2});

        // Saved: the share without its password, the password in the keyring.
        QCOMPARE(app().config.network_shares.size(), std::size_t{1});
        const auto& share = app().config.network_shares[0];
        QCOMPARE(share.label, std::string("Test FTP"));
        QCOMPARE(share.port, server_->port());
        // Host, port and user have their own members, so an empty `fields` shows that the password
        // was not put there either.
        QVERIFY(share.fields.empty());
        // The account is made of scheme, user, host and port, so the same user on another port
        // would have a separate password.
        const std::string account = "ftp:tester@127.0.0.1:" + std::to_string(server_->port());
        QCOMPARE(keyring_->entries().at({"zorvik", account}), std::string(kPassword));
        // Checks the text that would be written to disk, which covers every part of the
        // configuration and not just the share.
        auto toml = config::config_to_toml(app().config);
        QVERIFY(toml);
        QVERIFY(toml->find(kPassword) == std::string::npos);
        // The plugin's command line holds an empty argument in its place.
        auto info = app().active_tab().vfs->plugin_spawn_info();
        QVERIFY(info);
        // Searches for a part of the password, so that an argument holding only a piece of it
        // would be found too.
        for (const auto& a : info->args) QVERIFY(a.find("s3cret") == std::string::npos);
        QCOMPARE(app().config.left_tabs.back(), base_url() + "/");

        // Into pub, then F5 copies hello.txt to the other panel's folder.
        window_->send(msg::Panel{panel::GoTo{"/pub"}, app().active_side});
        QTRY_VERIFY_WITH_TIMEOUT(!app().active_tab().loading && lists(app().active_tab(), "hello.txt"), 20000);
        key(Qt::Key_Down);
        // F5 acts on the entry under the cursor, so the test makes sure that it is on hello.txt
        // before pressing it.
        QTRY_COMPARE(app().active_tab().cursor_name().value_or(""), std::string("hello.txt"));
        key(Qt::Key_F5);
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::CopyMove>(*app().dialog));
        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(local + "/hello.txt"), 20000);
        // The file can exist before its content has arrived, so the content is waited for
        // separately.
        QTRY_COMPARE_WITH_TIMEOUT(test_support::read_text(local + "/hello.txt"), std::string("hello over ftp\n"),
                                  20000);
        window_.reset();
    }

    void a_saved_connection_opens_from_the_list_without_asking_and_can_be_deleted() {
        const std::string local = root_.mkdir("local2");
        const config::NetworkShare share = saved_share();
        config::Config cfg;
        cfg.left_tabs = {local};
        cfg.right_tabs = {local};
        cfg.network_shares = {share};
        open_window(cfg);

        window_->send(msg::RunCommand{cmd::Command(cmd::CommandId::NetworkBrowse)});
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::NetworkShares>(*app().dialog));
        auto* row = button(content(), QStringLiteral("share:0"));
        QVERIFY(row);
        // The row shows the label and the address with its port, but neither user nor password.
        QCOMPARE(row->text(), QStringLiteral("Saved FTP  —  ftp://127.0.0.1:%1").arg(server_->port()));
        key(Qt::Key_Return);
        // The dialog closes without an editor taking its place, because the password was found in
        // the keyring.
        QTRY_VERIFY(!app().dialog);
        QTRY_VERIFY_WITH_TIMEOUT(!app().active_tab().loading && lists(app().active_tab(), "pub"), 20000);
        // Opening it again saves nothing new.
        QCOMPARE(app().config.network_shares.size(), std::size_t{1});

        window_->send(msg::RunCommand{cmd::Command(cmd::CommandId::NetworkBrowse)});
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::NetworkShares>(*app().dialog));
        button(content(), QStringLiteral("share-delete:0"))->click();
        QTRY_VERIFY(app().config.network_shares.empty());
        // The first test stored its password under this same account, so saved_share replaced that
        // entry and the deletion leaves nothing.
        QVERIFY(keyring_->entries().empty());
        QTRY_VERIFY(content()->findChildren<QLabel*>().size() > 0);
        bool empty_text = false;
        for (auto* l : content()->findChildren<QLabel*>())
            empty_text = empty_text || l->text() == QStringLiteral("No saved shares. Use Connect… to add one.");
        QVERIFY(empty_text);
        window_.reset();
    }

    void a_restored_tab_on_a_saved_share_reopens_it() {
        const config::NetworkShare share = saved_share();
        config::Config cfg;
        // A restored tab is given as base URL plus folder. The app has to find the saved share
        // from the first part and open "/pub" on it.
        cfg.left_tabs = {base_url() + "/pub"};
        cfg.right_tabs = {root_.mkdir("local3")};
        cfg.network_shares = {share};
        open_window(cfg);
        const Tab& left = app().panels[kLeft].active_tab();
        QCOMPARE(left.vfs->base_url(), base_url());
        QCOMPARE(left.location, std::string("/pub"));
        QTRY_VERIFY_WITH_TIMEOUT(
            !app().panels[kLeft].active_tab().loading && lists(app().panels[kLeft].active_tab(), "hello.txt"), 20000);
        window_.reset();
    }

    void bookmarks_show_by_group_open_and_remove() {
        const std::string a = root_.mkdir("marks/a");
        const std::string b = root_.mkdir("marks/b");
        config::Config cfg;
        cfg.left_tabs = {root_.mkdir("marks")};
        cfg.right_tabs = cfg.left_tabs;
        // The groups are mixed on purpose of the order check: entries 0 and 2 have no group, 1 is
        // in "work" and 3 in "home".
        cfg.bookmarks = {{"one", a, ""}, {"two", b, "work"}, {"three", a, ""}, {"four", b, "home"}};
        open_window(cfg);
        window_->send(msg::RunCommand{cmd::Command(cmd::CommandId::DirectoryHotlist)});
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::Bookmarks>(*app().dialog));
        // Ungrouped ones first without a header, then each group under its name.
        QStringList order;
        // findChildren walks the widget tree, so the names come out in the order the rows were
        // added. The colon in the prefix "bookmark:" keeps the remove buttons out.
        for (auto* w : content()->findChildren<QWidget*>()) {
            if (w->objectName() == QStringLiteral("bookmark-group"))
                order << static_cast<QLabel*>(w)->text();
            else if (w->objectName().startsWith(QStringLiteral("bookmark:")))
                order << w->objectName();
        }
        // Rows keep their index in the configuration, not their place on screen. Groups follow in
        // the order they first occur, so "work" comes before "home".
        QCOMPARE(order, (QStringList{"bookmark:0", "bookmark:2", "work", "bookmark:1", "home", "bookmark:3"}));
        button(content(), QStringLiteral("bookmark-remove:0"))->click();
        // Three remain: "two" at 0, "three" at 1 and "four" at 2. Down moves the selection from 0
        // to 1, whose path is the folder expected below.
        QTRY_COMPARE(app().config.bookmarks.size(), std::size_t{3});
        QTRY_VERIFY(button(content(), QStringLiteral("bookmark:2")));
        key(Qt::Key_Down);  // row 1 of the remaining list: "three"
        key(Qt::Key_Return);
        QTRY_VERIFY(!app().dialog);
        QTRY_COMPARE(app().active_tab().location, a);
        window_.reset();
    }

    // A network tab: its path bar edits as typed; its folder bookmarked is
    // kept whole (no password) and opens again through the saved connection.
    void a_network_folder_edits_in_the_bar_and_bookmarks_whole() {
        const config::NetworkShare share = saved_share();
        const std::string local = root_.mkdir("local-marks");
        config::Config cfg;
        cfg.left_tabs = {base_url() + "/"};
        cfg.right_tabs = {local};
        cfg.network_shares = {share};
        open_window(cfg);
        QTRY_VERIFY_WITH_TIMEOUT(!app().active_tab().loading && lists(app().active_tab(), "pub"), 20000);
        QLineEdit* bar = window_->panel(kLeft)->path_bar();
        QTRY_COMPARE(bar->text(), QString::fromStdString(base_url() + "/"));
        QTest::mouseClick(bar, Qt::LeftButton);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(bar));
        // A mouse click may leave the cursor anywhere in the text. End puts it behind the final
        // slash, so that the typed letters follow it.
        key(Qt::Key_End);
        // Types one letter at a time and handles events in between, so that a redraw which reset
        // the text after a keystroke would show in the comparison below.
        for (QChar c : QStringLiteral("pub")) {
            QTest::keyClicks(bar, QString(c));
            QCoreApplication::processEvents();
        }
        QCOMPARE(bar->text(), QString::fromStdString(base_url() + "/pub"));
        key(Qt::Key_Return);
        QTRY_COMPARE(app().panels[kLeft].active_tab().location, std::string("/pub"));
        QTRY_VERIFY_WITH_TIMEOUT(!app().active_tab().loading && lists(app().active_tab(), "hello.txt"), 20000);

        window_->send(msg::RunCommand{cmd::Command(cmd::CommandId::AddBookmark)});
        QTRY_COMPARE(app().config.bookmarks.size(), std::size_t{1});
        const std::string mark = app().config.bookmarks[0].path;
        QCOMPARE(mark, base_url() + "/pub");
        // Bookmarks are written to the configuration, so the path must identify the account
        // without its password.
        QVERIFY(mark.find(kPassword) == std::string::npos);

        // Takes the tab back to a local folder, so that opening the bookmark has to find the saved
        // share and connect again.
        window_->send(msg::Panel{panel::GoToLocal{local}, kLeft});
        QTRY_COMPARE(app().panels[kLeft].active_tab().vfs->scheme(), std::string("file"));
        QTRY_VERIFY(!app().panels[kLeft].active_tab().loading);
        window_->send(msg::RunCommand{cmd::Command(cmd::CommandId::DirectoryHotlist)});
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::Bookmarks>(*app().dialog));
        key(Qt::Key_Return);
        QTRY_VERIFY(!app().dialog);
        // The file system changes back to the share, and the rest of the bookmark after the base
        // URL becomes the location.
        QTRY_COMPARE(app().panels[kLeft].active_tab().vfs->base_url(), base_url());
        QCOMPARE(app().panels[kLeft].active_tab().location, std::string("/pub"));
        QTRY_VERIFY_WITH_TIMEOUT(!app().panels[kLeft].active_tab().loading &&
                                     lists(app().panels[kLeft].active_tab(), "hello.txt"),
                                 20000);
        window_.reset();
    }

    void a_shell_command_shows_its_output() {
        config::Config cfg;
        cfg.left_tabs = {root_.mkdir("shell")};
        cfg.right_tabs = cfg.left_tabs;
        open_window(cfg);
        // Sends the finished result directly, so no shell runs and only the display of a command's
        // outcome is tested.
        window_->send(msg::ShellCommandDone{"echo hi", "hi\n"});
        QTRY_VERIFY(app().dialog && std::holds_alternative<dialog::ShellOutput>(*app().dialog));
        QCOMPARE(content()->findChild<QLabel*>(QStringLiteral("shell-command"))->text(), QStringLiteral("$ echo hi"));
        window_.reset();
    }

    void cleanupTestCase() {
        // Does nothing after a test that reached its end. A failed check returns early and leaves
        // the window open, and it must be gone before the server it may be connected to.
        window_.reset();
        server_.reset();
    }
};

// Supplies main with a QApplication and runs the slots. The include below is needed because the
// Q_OBJECT class is defined in a source file, not a header.
QTEST_MAIN(ConnectionsWindowTest)
#include "app_connections_window_test.moc"
