// Rendering a parsed event as the event log writes it: the fields of the
// line format after its time, or one JSON object with the host, the
// container's names and the record's details. Values are escaped so that no
// byte a container chooses can end, extend or garble the line.
#pragma once

#include "record/parsed_record.h"
#include "render/detail_fields.h"
#include "render/event_json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vrex {

// What the JSON format says of an event's container beyond its id (its
// name, image, pod and namespace), as JSON members in the writer's form
// (",\"container_name\":\"web1\"..."), right after "container_id". Asked
// only for an event that is to be written, never for a repeat; for one
// event (one line taken) it must give the same text every time it is asked,
// so that the replay after a crash compares what is then written.
class EventNames {
public:
    virtual ~EventNames() = default;
    virtual std::string_view membersFor(std::string_view containerId) = 0;
};

class EventRenderer {
public:
    // The host name the JSON objects carry.
    void setHost(std::string_view host);
    const std::string &hostJson() const { return hostJson_; }
    // The container's names in the JSON objects; nullptr (the default): none.
    // It outlives the renderer's use of it.
    void setEventNames(EventNames *names) { names_ = names; }
    // The JSON object of a valid result (its details as gathered); with a
    // place, its "seq" and "stream" right after the record key, as
    // placeRecord puts them, without a second copy of the object.
    void appendJson(const ParsedRecord &result, std::string &out, const RecordPlace *place = nullptr);
    // The line format's text of a valid result after its time.
    static void appendLineFields(const ParsedRecord &result, std::string &out);

private:
    EventNames *names_ = nullptr;
    std::string hostJson_ = "\"\"";  // the host name as a JSON string
    // The last second written, and an object's members in it from the time
    // up to the container id's value (",\"time\":\"2023-11-14T22:13:28.000Z\"
    // ...,\"container_id\":"), its milliseconds to be filled in.
    int64_t jsonSecond_ = 0;
    bool haveJsonSecond_ = false;
    std::string head_;

    // Buffers reused from event to event: where the details start, a
    // decoded value, and the room an event's text is written in.
    DetailFields fields_;
    std::string detail_;
    std::string buffer_;
};

}  // namespace vrex
