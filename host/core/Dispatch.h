#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora {

// The answer to one command: a JSON value or an error text.
struct Outcome {
    bool ok = true;
    nlohmann::json value;
    std::string error;

    static Outcome success(nlohmann::json value = nullptr) { return {true, std::move(value), {}}; }
    static Outcome failure(std::string error) { return {false, nullptr, std::move(error)}; }
};

using Reply = std::function<void(Outcome)>;

struct ArgumentError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Typed access to a command's named arguments; a missing or mistyped one throws
// ArgumentError, which the dispatcher turns into the error answer.
class Args {
public:
    explicit Args(const nlohmann::json& args) : args_(args) {}

    bool has(const std::string& name) const;
    std::string text(const std::string& name) const;
    bool flag(const std::string& name) const;
    std::int64_t integer(const std::string& name) const;
    double number(const std::string& name) const;  // any finite number
    std::map<std::string, std::string> texts(const std::string& name) const;  // object of texts

private:
    const nlohmann::json& get(const std::string& name) const;
    const nlohmann::json& args_;
};

// Commands by name. Handlers run on the caller's (main) thread and answer through
// the reply, at once or later for commands that wait on the network.
class Dispatcher {
public:
    using Handler = std::function<void(const Args&, Reply)>;
    using SyncHandler = std::function<Outcome(const Args&)>;

    void add(std::string name, Handler handler);
    void addSync(std::string name, SyncHandler handler);
    bool has(std::string_view name) const;

    // args: the JSON object of named arguments (null counts as none).
    void dispatch(std::string_view name, const nlohmann::json& args, const Reply& reply) const;

private:
    std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace velmora
