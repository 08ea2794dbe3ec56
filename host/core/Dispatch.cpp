/*
 * Gives command handlers typed access to their named JSON arguments and routes each command by
 * name to its registered handler. A handler reads its arguments through Args, whose accessors
 * throw ArgumentError on a missing, null or mistyped value. dispatch catches that and any other
 * std::exception and turns it into a failure Outcome, so the page gets an answer either way.
 */
#include "core/Dispatch.h"

#include <cmath>

namespace velmora {

// A key that is present but null counts as missing, so every typed accessor refuses null with the
// missing-argument text.
const nlohmann::json& Args::get(const std::string& name) const {
    auto it = args_.find(name);
    if (it == args_.end() || it->is_null()) throw ArgumentError("Не хватает аргумента " + name);
    return *it;
}

// Null counts as absent here too, so the page may pass null for an optional argument.
bool Args::has(const std::string& name) const {
    auto it = args_.find(name);
    return it != args_.end() && !it->is_null();
}

std::string Args::text(const std::string& name) const {
    const auto& value = get(name);
    if (!value.is_string()) throw ArgumentError("Аргумент " + name + " должен быть строкой");
    return value.get<std::string>();
}

bool Args::flag(const std::string& name) const {
    const auto& value = get(name);
    if (!value.is_boolean()) throw ArgumentError("Аргумент " + name + " должен быть логическим значением");
    return value.get<bool>();
}

std::int64_t Args::integer(const std::string& name) const {
    const auto& value = get(name);
    // A float with a whole value is accepted: 3.0 gives 3, while 3.5 falls through to the error.
    // The ±9.2e18 bound stays just inside the int64 range.
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        // Only whole numbers inside the range convert; casting any other double is undefined.
        const double d = value.get<double>();
        if (d >= -9.2e18 && d <= 9.2e18 && d == std::trunc(d)) return static_cast<std::int64_t>(d);
    }
    throw ArgumentError("Аргумент " + name + " должен быть целым числом");
}

double Args::number(const std::string& name) const {
    const auto& value = get(name);
    // Integers are accepted and converted to double; infinities and NaN are refused.
    if (value.is_number()) {
        const double d = value.get<double>();
        if (std::isfinite(d)) return d;
    }
    throw ArgumentError("Аргумент " + name + " должен быть числом");
}

std::map<std::string, std::string> Args::texts(const std::string& name) const {
    const auto& value = get(name);
    std::map<std::string, std::string> out;
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            // Stopping at the first non-string leaves out smaller than the object, and the size
            // check below turns that into the error. {"a":"x","b":1} yields one entry against two
            // and throws, while an empty object gives an empty map.
            if (!item.is_string()) break;
            out.emplace(key, item.get<std::string>());
        }
        if (out.size() == value.size()) return out;
    }
    throw ArgumentError("Аргумент " + name + " должен быть объектом со строковыми значениями");
}

// A second registration under the same name replaces the first.
void Dispatcher::add(std::string name, Handler handler) { handlers_[std::move(name)] = std::move(handler); }

void Dispatcher::addSync(std::string name, SyncHandler handler) {
    add(std::move(name), [h = std::move(handler)](const Args& args, Reply reply) { reply(h(args)); });
}

// std::less<> lets the map be searched with a string_view without building a string.
bool Dispatcher::has(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }

void Dispatcher::dispatch(std::string_view name, const nlohmann::json& args, const Reply& reply) const {
    auto it = handlers_.find(name);
    if (it == handlers_.end()) {
        // The unknown name is cut to 64 bytes before it goes into the error text.
        reply(Outcome::failure("Неизвестная команда: " + std::string(name.substr(0, 64))));
        return;
    }
    static const nlohmann::json none = nlohmann::json::object();
    const nlohmann::json& named = args.is_null() ? none : args;
    if (!named.is_object()) {
        reply(Outcome::failure("Аргументы команды должны быть объектом"));
        return;
    }
    try {
        it->second(Args(named), reply);
    } catch (const ArgumentError& e) {
        reply(Outcome::failure(e.what()));
    } catch (const std::exception&) {
        // Nothing may escape into the event loop; the page gets an answer either way.
        reply(Outcome::failure("Внутренняя ошибка команды " + std::string(name)));
    }
}

}  // namespace velmora
