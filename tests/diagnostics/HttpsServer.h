#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zv::testing {

// The HTTPS server of tests/fixtures/https_server.py on 127.0.0.1 with a fresh self-signed
// certificate for that address, answering from a queue of canned answers. Stopped when dropped.
class HttpsServer {
public:
    // `folder` holds the certificate, the key, the port file and the request log. The certificate
    // is made at once, so that a client can trust it before the server starts.
    explicit HttpsServer(const std::string& folder)
        : m_folder(folder)
    {
        if (run({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", folder + "/key.pem", "-out", certificate(), "-days", "1", "-subj", "/CN=127.0.0.1",
                "-addext", "subjectAltName=IP:127.0.0.1" })
            != 0)
            throw std::runtime_error("openssl could not make a certificate");
    }

    // Starts listening with its queue of answers; returns "127.0.0.1:PORT".
    std::string start(const nlohmann::json& answers)
    {
        std::string portFile = m_folder + "/port";
        std::filesystem::remove(portFile);
        m_pid = spawn(
            { "python3", std::string(ZV_SOURCE_DIR) + "/tests/fixtures/https_server.py", "--cert", certificate(),
                "--key", m_folder + "/key.pem", "--port-file", portFile, "--log", log(), "--answers", answers.dump() });
        for (int i = 0; i < 200 && !std::filesystem::exists(portFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(portFile);
        in >> m_port;
        if (m_port <= 0)
            throw std::runtime_error("the HTTPS server did not start");
        return host();
    }
    ~HttpsServer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const { return m_port; }
    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string certificate() const { return m_folder + "/cert.pem"; }

    // Every request received so far, as logged by the server.
    std::vector<nlohmann::json> requests() const
    {
        std::vector<nlohmann::json> seen;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);)
            seen.push_back(nlohmann::json::parse(line));
        return seen;
    }

    static nlohmann::json accepting(const std::string& id)
    {
        return { { "status", 202 }, { "body", nlohmann::json { { "accepted", true }, { "id", id } }.dump() } };
    }

private:
    std::string log() const { return m_folder + "/requests.log"; }

    static pid_t spawn(const std::vector<std::string>& arguments, bool quiet = false)
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (const auto& argument : arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            if (quiet) {
                int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        return pid;
    }

    static int run(const std::vector<std::string>& arguments)
    {
        pid_t pid = spawn(arguments, true);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string m_folder;
    pid_t m_pid = -1;
    int m_port = 0;
};

} // namespace zv::testing
