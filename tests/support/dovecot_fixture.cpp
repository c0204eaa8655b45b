/*
 * Runs a real Dovecot IMAP server as a child process for tests, keeping its certificate,
 * configuration, mail and logs below one temporary folder. The constructor lays out the folders
 * and picks the accounts the server runs under; add_message puts Maildir files into them. start
 * chooses a port, writes the configuration, spawns the server in the foreground and polls until
 * the port accepts, with up to three attempts if the process ends early. m_master holds the
 * child's pid while a server is up and -1 otherwise, and running and stop both go by it.
 */
#include "tests/support/dovecot_fixture.h"

#include "tests/support/test_certificate_authority.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

// The program has to declare this itself under POSIX; spawn passes it on so that the child
// inherits the test's environment.
extern char** environ;

namespace tallywick::test_support {

namespace fs = std::filesystem;

namespace {

void write_text(fs::path const& path, std::string const& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open leaves the stream in the failed state as well, so this one check covers both
    // opening and writing.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// A file that does not exist reads as an empty string, so log_text works before the server has
// ever run.
std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

// Searches PATH and then the sbin folders, which an ordinary user's PATH often lacks. The first
// executable match wins; an empty result means not installed, which is what available tests for.
std::string find_dovecot()
{
    char const* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    dirs += ":/usr/sbin:/usr/local/sbin:/sbin";
    std::stringstream stream(dirs);
    std::string dir;
    while (std::getline(stream, dir, ':')) {
        // An empty entry, as in "/usr/bin::/bin", would mean the current folder to a shell; here
        // it is passed over.
        if (dir.empty())
            continue;
        fs::path candidate = fs::path(dir) / "dovecot";
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return {};
}

// Runs a program with stdin on /dev/null and its output appended to a file; returns the pid.
pid_t spawn(std::vector<std::string> const& args, fs::path const& output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The actions run in the order they were added, so stdout is already the output file when
    // stderr is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the spawn call.
    for (auto const& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so args[0] has to be a path, such as the one find_dovecot
    // returns.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The error number is the return value; errno is not the place to look for it.
    if (rc != 0)
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    return pid;
}

// Waits for the child up to `limit`; true when it has ended (and was reaped).
bool wait_child(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr)
{
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        // ECHILD means the pid is no longer a child of ours, so it was reaped earlier. That counts
        // as ended, which lets stop ask about the same pid again; the status is then reported as
        // 0.
        if (r == pid || (r < 0 && errno == ECHILD)) {
            if (status)
                *status = st;
            return true;
        }
        // The deadline is checked after waitpid, so a limit of zero still polls exactly once
        // without sleeping.
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Makes a real TCP connection and drops it at once. TLS is not attempted, so true only says that
// something is listening on the port.
bool port_accepts(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

void chown_tree(fs::path const& root, uid_t uid, gid_t gid)
{
    if (::chown(root.c_str(), uid, gid) != 0)
        throw std::runtime_error("chown failed: " + root.string());
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        // lchown changes a symbolic link itself instead of the file it points to, which could lie
        // outside the tree.
        if (::lchown(entry.path().c_str(), uid, gid) != 0)
            throw std::runtime_error("chown failed: " + entry.path().string());
    }
}

}

TestTlsIdentity make_test_tls_identity(fs::path const& dir, std::string const& host_name)
{
    // The authority's own folder goes with it; the identity keeps copies in `dir`.
    TestCertificateAuthority authority;
    auto issued = authority.issue({ host_name, "127.0.0.1" });
    fs::create_directories(dir);
    TestTlsIdentity identity { dir / "ca.pem", dir / "cert.pem", dir / "key.pem", host_name };
    // Overwriting allows a second call with the same folder to replace the earlier identity.
    auto const replace = fs::copy_options::overwrite_existing;
    fs::copy_file(authority.ca_file(), identity.ca_cert, replace);
    fs::copy_file(issued.certificate_file, identity.server_cert, replace);
    fs::copy_file(issued.key_file, identity.server_key, replace);
    // The default mode of fs::permissions replaces all bits, so the key ends up as 0600 whatever
    // the copy brought along.
    fs::permissions(identity.server_key, fs::perms::owner_read | fs::perms::owner_write);
    return identity;
}

// Binding to port 0 makes the kernel pick a port, and getsockname reads back which. Closing the
// socket releases it, so another process may take the port before the caller binds it; start copes
// with that by trying again.
uint16_t free_loopback_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind to a free port failed");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool DovecotFixture::available()
{
    return !find_dovecot().empty();
}

DovecotFixture::DovecotFixture()
    : DovecotFixture(Options {})
{
}

DovecotFixture::DovecotFixture(Options options)
    : m_options(std::move(options))
{
    // Dovecot's own processes (not root) must reach the mail below the test folder.
    ::chmod(m_dir.path().c_str(), 0755);
    if (::geteuid() == 0) {
        // Opening up the test folder is not enough: a user needs the execute bit on each folder
        // above it too. Checking here gives a clear message instead of a login that fails later
        // for no visible reason.
        for (fs::path p = m_dir.path().parent_path(); !p.empty(); p = p.parent_path()) {
            struct stat st {};
            if (::stat(p.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH))
                throw std::runtime_error("the dovecot user cannot enter " + p.string()
                    + "; point TMPDIR at a folder every user may traverse");
            // The parent of "/" is "/" itself, so without this break the loop would not end.
            if (p == p.root_path())
                break;
        }
    }
    m_tls = make_test_tls_identity(m_dir / "tls", m_options.host_name);
    for (char const* sub : { "run", "state", "home", "mail" })
        fs::create_directories(m_dir / sub);
    fs::path box = maildir();
    for (char const* sub : { "cur", "new", "tmp" })
        fs::create_directories(box / sub);
    fs::create_directories(m_dir / "home" / m_options.user);

    if (::geteuid() == 0) {
        // The mail processes run as the dovecot user; login processes as dovenull.
        passwd* internal = ::getpwnam("dovecot");
        if (!internal)
            throw std::runtime_error("the dovecot user does not exist");
        // Both ids are copied before the next getpwnam call, because that call may overwrite the
        // record internal points to.
        m_mail_uid = internal->pw_uid;
        m_mail_gid = internal->pw_gid;
        m_internal_user = "dovecot";
        m_login_user = ::getpwnam("dovenull") ? "dovenull" : "dovecot";
    } else {
        // Unprivileged: every process runs as the calling user.
        passwd* self = ::getpwuid(::geteuid());
        if (!self)
            throw std::runtime_error("cannot name the current user");
        m_mail_uid = self->pw_uid;
        m_mail_gid = self->pw_gid;
        m_internal_user = self->pw_name;
        m_login_user = self->pw_name;
    }
    // Runs after all the folders exist, so that cur, new and tmp change hands too. Only root may
    // give files away, and an unprivileged run already owns them.
    if (::geteuid() == 0) {
        chown_tree(m_dir / "mail", m_mail_uid, m_mail_gid);
        chown_tree(m_dir / "home", m_mail_uid, m_mail_gid);
    }
}

DovecotFixture::~DovecotFixture()
{
    // An exception leaving a destructor would end the test program, so a failed stop is swallowed.
    try {
        stop();
    } catch (...) {
    }
}

fs::path DovecotFixture::maildir() const
{
    return m_dir / "mail" / m_options.user;
}

void DovecotFixture::add_message(std::string const& raw, std::chrono::sys_seconds internal_date, bool seen)
{
    ++m_sequence;
    // Maildir names begin with a time; Dovecot numbers new files in that order, so a
    // counter there gives UIDs in seeding order.
    char base[96];
    // The second message gets a name like "1000000002.M2P4321.tallywick", with 4321 being this
    // process's pid. The sequence number keeps names from one fixture distinct.
    std::snprintf(base, sizeof base, "%u.M%uP%d.tallywick", 1000000000u + m_sequence, m_sequence, int(::getpid()));
    fs::path tmp = maildir() / "tmp" / base;
    // The part after ":2," is the Maildir flag list, where S stands for seen. The file goes to cur
    // because names in new carry no flags.
    fs::path target = maildir() / "cur" / (std::string(base) + ":2," + (seen ? "S" : ""));
    // Contents, time and owner are all settled in tmp first. A running server looks in cur, so it
    // meets only finished messages there.
    write_text(tmp, raw);
    timespec times[2];
    // Access and modification time are set alike; the latter is what the server reports as
    // INTERNALDATE.
    times[0].tv_sec = times[1].tv_sec = internal_date.time_since_epoch().count();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    if (::utimensat(AT_FDCWD, tmp.c_str(), times, 0) != 0)
        throw std::runtime_error("cannot set the message time");
    if (::geteuid() == 0 && ::chown(tmp.c_str(), m_mail_uid, m_mail_gid) != 0)
        throw std::runtime_error("cannot hand the message to the mail user");
    // Both folders lie in the same Maildir, so this is a plain rename that makes the message
    // appear in one step.
    fs::rename(tmp, target);
}

std::vector<std::string> DovecotFixture::message_files() const
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(maildir() / "cur"))
        names.push_back(entry.path().filename().string());
    // Directory order is arbitrary. The leading numbers all have ten digits, so sorting as text
    // gives the seeding order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string DovecotFixture::log_text() const
{
    // The first file is the server's own log; the second collects what the spawned server and stop
    // commands printed, across all attempts.
    return read_text(m_dir / "dovecot.log") + read_text(m_dir / "dovecot.out");
}

void DovecotFixture::write_config()
{
    std::string d = m_dir.path().string();
    // One passwd-file line: user, password, uid, gid, an empty field, home, and two more empty
    // fields. Colons separate the fields, so a password containing one would be cut short.
    write_text(m_dir / "passwd",
        m_options.user + ":{PLAIN}" + m_options.password + ":" + std::to_string(m_mail_uid) + ":"
            + std::to_string(m_mail_gid) + "::" + d + "/home/" + m_options.user + "::\n");
    ::chmod((m_dir / "passwd").c_str(), 0644);
    std::ostringstream conf;
    // The "<" before a path makes Dovecot read the value from that file. %u is the full user name,
    // so mail_location matches maildir(). Port 0 turns the plain imap listener off, and the empty
    // chroot settings let the services start without root. first_valid_uid is lowered when needed:
    // uid 1000 gives 100, uid 97 gives 97, since Dovecot refuses mail users below it.
    conf << "protocols = imap\n"
         << "listen = 127.0.0.1\n"
         << "base_dir = " << d << "/run\n"
         << "state_dir = " << d << "/state\n"
         << "log_path = " << d << "/dovecot.log\n"
         << "ssl = required\n"
         << "ssl_min_protocol = TLSv1.2\n"
         << "ssl_cert = <" << m_tls.server_cert.string() << "\n"
         << "ssl_key = <" << m_tls.server_key.string() << "\n"
         << "auth_mechanisms = plain login\n"
         << "disable_plaintext_auth = no\n"
         << "auth_failure_delay = 0\n"
         // Failed test logins would otherwise be penalised with growing delays.
         << "login_trusted_networks = 127.0.0.0/8\n"
         << "mail_location = maildir:" << d << "/mail/%u\n"
         << "mail_fsync = never\n"
         << "default_internal_user = " << m_internal_user << "\n"
         << "default_login_user = " << m_login_user << "\n"
         << "first_valid_uid = " << std::min<uid_t>(m_mail_uid, 100) << "\n"
         << "passdb {\n  driver = passwd-file\n  args = " << d << "/passwd\n}\n"
         << "userdb {\n  driver = static\n  args = uid=" << m_mail_uid << " gid=" << m_mail_gid << " home=" << d
         << "/home/%u\n}\n"
         << "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = 0\n  }\n"
         << "  inet_listener imaps {\n    port = " << m_port << "\n    ssl = yes\n  }\n}\n"
         << "service anvil {\n  chroot =\n}\n";
    write_text(m_dir / "dovecot.conf", conf.str());
}

// Returns false only when the server process ended by itself, which start answers with another
// attempt. A server that stays alive but does not accept within 60 seconds is stopped and reported
// by exception, with no further attempt.
bool DovecotFixture::try_start()
{
    m_port = free_loopback_port();
    write_config();
    std::string binary = find_dovecot();
    // -F keeps Dovecot in the foreground; otherwise it would fork away and the pid kept here would
    // not be the master's.
    m_master = spawn({ binary, "-F", "-c", (m_dir / "dovecot.conf").string() }, m_dir / "dovecot.out");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        if (port_accepts(m_port))
            return true;
        int status = 0;
        if (wait_child(m_master, std::chrono::milliseconds(0), &status)) {
            // The child is already reaped, so the pid must be forgotten before stop could signal
            // it.
            m_master = -1;
            return false; // ended early (for example the port was taken meanwhile)
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    stop();
    throw std::runtime_error("dovecot did not come up:\n" + log_text());
}

void DovecotFixture::start()
{
    if (running())
        return;
    if (!available())
        throw std::runtime_error("dovecot is not installed");
    // Each attempt picks a new port and rewrites the configuration, so losing a port to another
    // process is not final.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (try_start())
            return;
    }
    throw std::runtime_error("dovecot did not start:\n" + log_text());
}

void DovecotFixture::stop()
{
    if (m_master <= 0)
        return;
    pid_t master = m_master;
    // Cleared first, so that running() is false from here on and a second stop, such as the
    // destructor's, does nothing.
    m_master = -1;
    pid_t stopper = -1;
    try {
        // Uses the same configuration file as the start, since that is how the command finds the
        // right base_dir and thus this master. If it cannot be spawned, the master gets SIGTERM
        // directly.
        stopper = spawn({ find_dovecot(), "-c", (m_dir / "dovecot.conf").string(), "stop" }, m_dir / "dovecot.out");
    } catch (...) {
        ::kill(master, SIGTERM);
    }
    // `dovecot stop` waits until the master is gone, and the master is our child: it
    // must be reaped meanwhile or it stays a zombie the stopper keeps waiting for.
    bool master_done = false, stopper_done = stopper <= 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!master_done || !stopper_done) && std::chrono::steady_clock::now() < until) {
        if (!master_done)
            master_done = wait_child(master, std::chrono::milliseconds(0));
        if (!stopper_done)
            stopper_done = wait_child(stopper, std::chrono::milliseconds(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A pid reaped in the loop gives ECHILD and so counts as ended; only a process that outlived
    // the 60 seconds is killed and then reaped.
    for (pid_t pid : { master, stopper }) {
        if (pid > 0 && !wait_child(pid, std::chrono::milliseconds(0))) {
            ::kill(pid, SIGKILL);
            wait_child(pid, std::chrono::seconds(10));
        }
    }
}

}
