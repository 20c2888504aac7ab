#pragma once
#include <optional>
#include <string>

namespace qm {

// Labels log messages of one component and, optionally, one operation, user action and file.
struct LogContext {
    std::string operation;  // empty = unset
    std::optional<std::string> user;
    std::optional<std::string> file_path;
    std::string component;

    static LogContext make(std::string component) {
        LogContext c;
        c.component = std::move(component);
        return c;
    }
    LogContext with_operation(std::string op) && {
        operation = std::move(op);
        return std::move(*this);
    }
    LogContext with_operation(std::string op) const& { return LogContext{*this}.with_operation(std::move(op)); }
    LogContext with_file_path(std::string path) && {
        file_path = std::move(path);
        return std::move(*this);
    }
    LogContext with_file_path(std::string path) const& { return LogContext{*this}.with_file_path(std::move(path)); }

    // "[component][User:u][Op:o][Path:p]" with the parts that are set.
    std::string text() const {
        std::string out = "[" + component + "]";
        if (user)
            out += "[User:" + *user + "]";
        if (!operation.empty())
            out += "[Op:" + operation + "]";
        if (file_path)
            out += "[Path:" + *file_path + "]";
        return out;
    }
};

}  // namespace qm
