#pragma once
// The head of an answer, written straight into a connection's buffer: the same bytes that
// Beast's serializer writes for a response whose fields were set in the server's order,
// without building Beast's field list (a heap block per field).
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

// Appends to `out` the head of an answer with status `status` (its reason phrase as
// Beast gives it) in HTTP version `version` (11 for 1.1), then the fields in this order:
// `headers` as the handler set them, Content-Type when `content_type` is not empty, Date,
// Connection as Beast's keep_alive() sets it for the version ("close" for 1.1 when not
// kept alive, "keep-alive" for 1.0 when kept alive, else none), Content-Length; values
// lose leading and trailing blanks, as Beast stores them. Returns false and appends
// nothing when a handler's header needs Beast's own handling: one the server sets itself
// (Date, Connection, Content-Length, Transfer-Encoding) or a name given twice.
bool AppendResponseHead(std::string& out, int status, unsigned version,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view content_type, std::string_view date, bool keep_alive,
                        std::size_t content_length);

}  // namespace server
