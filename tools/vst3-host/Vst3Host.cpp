/*
 * Hosts a VST3 module through the C-style v3 interfaces. Vst3Module loads the binary, looking
 * inside a .vst3 bundle when it is given one, runs the module's entry function, lists the
 * factory's classes and offers a host-application context. Vst3Instance creates the first audio
 * module class, its controller and their connection, then drives setup, activation, per-block
 * processing and state. Host-side objects are structs whose first member points at their own
 * function table; the address of that member is the interface pointer, and each static callback
 * casts self back to the struct. Parameter changes of a block live in fixed queues, and output
 * changes wait in a pending list until idle hands them to the controller.
 */
#include "Vst3Host.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

// Every host-side object below follows the layout the interfaces expect: the object starts
// with a pointer to its function table, and that pointer's address is the interface pointer.
// The objects are owned by the host; reference counts only keep the plug-in's view honest.

namespace {

// The cast relies on the table pointer being the first member: the interface pointer handed out is
// that member's address, which is also the struct's address.
template <class T>
T* objectOf(void* self)
{
    return static_cast<T*>(self);
}

// Compares the 16 raw bytes of the two ids; there is no byte-order normalisation.
bool sameId(const v3_tuid a, const v3_tuid b)
{
    return std::memcmp(a, b, sizeof(v3_tuid)) == 0;
}

// Widens each byte to one UTF-16 unit, so only ASCII text comes through unchanged. At most max-1
// characters are copied and a terminator is always written, so max must be at least 1; the host
// name uses a max of 128.
void toUtf16(const char* text, int16_t* out, size_t max)
{
    size_t i = 0;
    for (; i + 1 < max && text[i] != '\0'; ++i)
        out[i] = static_cast<int16_t>(static_cast<unsigned char>(text[i]));
    out[i] = 0;
}

// FUnknown and the object's own interface answer with the object itself.
template <const v3_tuid& kOwnIid>
v3_result V3_API queryOwn(void* self, const v3_tuid iid, void** obj)
{
    // Any other id gets V3_NO_INTERFACE with *obj cleared, so callers never keep a stale pointer.
    if (sameId(iid, v3_funknown_iid) || sameId(iid, kOwnIid))
    {
        *obj = self;
        return V3_OK;
    }
    *obj = nullptr;
    return V3_NO_INTERFACE;
}

// Objects the host keeps alive itself: their reference counts are moot.
uint32_t V3_API hostOwnedRef(void*)
{
    // A constant count: neither ref nor unref changes anything, and the host frees these objects
    // itself.
    return 1;
}

template <const v3_tuid& kOwnIid, class Vtbl>
void initHostOwned(Vtbl& vtbl)
{
    vtbl.query_interface = queryOwn<kOwnIid>;
    vtbl.ref = hostOwnedRef;
    vtbl.unref = hostOwnedRef;
}

// Objects handed to the plug-in to keep (attribute lists, messages): a `refs` member, deleted
// with the last reference.
template <class T>
uint32_t V3_API refCounted(void* self)
{
    // The count is atomic, so refs from any thread stay consistent.
    return ++objectOf<T>(self)->refs;
}

template <class T>
uint32_t V3_API unrefCounted(void* self)
{
    T* const object = objectOf<T>(self);
    // The object deletes itself when the count reaches zero. The return value is the number of
    // references left, so 0 means the object is gone.
    const int n = --object->refs;
    if (n == 0)
        delete object;
    return static_cast<uint32_t>(n);
}

template <class T, const v3_tuid& kOwnIid>
v3_result V3_API queryCounted(void* self, const v3_tuid iid, void** obj)
{
    // A successful query hands out a new reference, so the count rises by one and the caller owes
    // an unref.
    const v3_result res = queryOwn<kOwnIid>(self, iid, obj);
    if (res == V3_OK)
        refCounted<T>(self);
    return res;
}

template <class T, const v3_tuid& kOwnIid, class Vtbl>
void initCounted(Vtbl& vtbl)
{
    vtbl.query_interface = queryCounted<T, kOwnIid>;
    vtbl.ref = refCounted<T>;
    vtbl.unref = unrefCounted<T>;
}

// A missing id returns V3_INVALID_ARG and leaves *value untouched.
template <class Map, class Value>
v3_result findAttribute(const Map& map, const char* id, Value* value)
{
    const auto it = map.find(id);
    if (it == map.end())
        return V3_INVALID_ARG;
    *value = it->second;
    return V3_OK;
}

// --- attribute list and message (DPF's editor exchanges these between its two halves) ---

struct AttributeList
{
    // Must stay the first member: its address is the interface pointer, and objectOf casts that
    // address back to the list.
    v3_attribute_list_cpp* vtblPtr;
    v3_attribute_list_cpp vtbl;
    // Starts at 1 for the reference its creator receives.
    std::atomic<int> refs{ 1 };
    std::map<std::string, int64_t> ints;
    std::map<std::string, double> floats;
    std::map<std::string, std::vector<int16_t>> strings;
    std::map<std::string, std::vector<uint8_t>> binaries;

    AttributeList()
    {
        vtblPtr = &vtbl;
        initCounted<AttributeList, v3_attribute_list_iid>(vtbl);
        vtbl.attrlist.set_int = setInt;
        vtbl.attrlist.get_int = getInt;
        vtbl.attrlist.set_float = setFloat;
        vtbl.attrlist.get_float = getFloat;
        vtbl.attrlist.set_string = setString;
        vtbl.attrlist.get_string = getString;
        vtbl.attrlist.set_binary = setBinary;
        vtbl.attrlist.get_binary = getBinary;
    }

    static v3_result V3_API setInt(void* self, const char* id, int64_t v)
    {
        objectOf<AttributeList>(self)->ints[id] = v;
        return V3_OK;
    }
    static v3_result V3_API getInt(void* self, const char* id, int64_t* v)
    {
        return findAttribute(objectOf<AttributeList>(self)->ints, id, v);
    }
    static v3_result V3_API setFloat(void* self, const char* id, double v)
    {
        objectOf<AttributeList>(self)->floats[id] = v;
        return V3_OK;
    }
    static v3_result V3_API getFloat(void* self, const char* id, double* v)
    {
        return findAttribute(objectOf<AttributeList>(self)->floats, id, v);
    }
    // Copies up to the terminator and keeps it, so each stored vector ends in 0; "ab" is stored as
    // 3 units. Setting an existing id replaces its text.
    static v3_result V3_API setString(void* self, const char* id, const int16_t* s)
    {
        std::vector<int16_t> text;
        for (; *s != 0; ++s)
            text.push_back(*s);
        text.push_back(0);
        objectOf<AttributeList>(self)->strings[id] = std::move(text);
        return V3_OK;
    }
    // Copies whole units up to the buffer's capacity and forces the last copied unit to 0. With
    // "abc" stored (4 units) and a 6-byte buffer, 3 units are copied and the caller gets "ab". A
    // buffer smaller than one unit is refused.
    static v3_result V3_API getString(void* self, const char* id, int16_t* s, uint32_t sizeInBytes)
    {
        const auto& m = objectOf<AttributeList>(self)->strings;
        const auto it = m.find(id);
        if (it == m.end() || sizeInBytes < sizeof(int16_t))
            return V3_INVALID_ARG;
        const size_t n = std::min<size_t>(it->second.size(), sizeInBytes / sizeof(int16_t));
        std::memcpy(s, it->second.data(), n * sizeof(int16_t));
        s[n - 1] = 0;
        return V3_OK;
    }
    static v3_result V3_API setBinary(void* self, const char* id, const void* data, uint32_t size)
    {
        const uint8_t* const bytes = static_cast<const uint8_t*>(data);
        // Setting an existing id replaces its bytes.
        objectOf<AttributeList>(self)->binaries[id].assign(bytes, bytes + size);
        return V3_OK;
    }
    // The returned pointer aims into the list's own storage and stays valid until that id is set
    // again or the list is deleted.
    static v3_result V3_API getBinary(void* self, const char* id, const void** data, uint32_t* size)
    {
        const auto& m = objectOf<AttributeList>(self)->binaries;
        const auto it = m.find(id);
        if (it == m.end())
            return V3_INVALID_ARG;
        *data = it->second.data();
        *size = static_cast<uint32_t>(it->second.size());
        return V3_OK;
    }
};

struct Message
{
    v3_message_cpp* vtblPtr;
    v3_message_cpp vtbl;
    std::atomic<int> refs{ 1 };
    std::string id;
    // The message holds the one reference the new list starts with and drops it in the destructor,
    // so a list the plug-in still references outlives the message.
    AttributeList* attributes = new AttributeList;

    Message()
    {
        vtblPtr = &vtbl;
        initCounted<Message, v3_message_iid>(vtbl);
        vtbl.msg.get_message_id = getId;
        vtbl.msg.set_message_id = setId;
        vtbl.msg.get_attributes = getAttributes;
    }
    ~Message() { unrefCounted<AttributeList>(attributes); }

    static const char* V3_API getId(void* self) { return objectOf<Message>(self)->id.c_str(); }
    static void V3_API setId(void* self, const char* id) { objectOf<Message>(self)->id = id != nullptr ? id : ""; }
    // Returns a borrowed pointer and adds no reference.
    static v3_attribute_list** V3_API getAttributes(void* self)
    {
        return reinterpret_cast<v3_attribute_list**>(&objectOf<Message>(self)->attributes->vtblPtr);
    }
};

// --- memory stream for states ---

struct StreamVtbl : v3_funknown
{
    v3_bstream stream;
};

// A growable byte buffer with a cursor, serving get_state and set_state. It is host-owned, lives
// on the caller's stack and is read back through data once the plug-in is done.
struct MemoryStream
{
    StreamVtbl* vtblPtr;
    StreamVtbl vtbl;
    std::vector<uint8_t> data;
    size_t pos = 0;

    MemoryStream()
    {
        vtblPtr = &vtbl;
        initHostOwned<v3_bstream_iid>(vtbl);
        vtbl.stream.read = read;
        vtbl.stream.write = write;
        vtbl.stream.seek = seek;
        vtbl.stream.tell = tell;
    }
    v3_bstream** interface() { return reinterpret_cast<v3_bstream**>(&vtblPtr); }

    // Copies at most the bytes left after pos, so reading past the end returns V3_OK with a short
    // count: a request for 10 bytes with 4 left sets done to 4. The subtraction cannot wrap
    // because seek keeps pos within the data and write only grows it.
    static v3_result V3_API read(void* self, void* buffer, int32_t bytes, int32_t* done)
    {
        MemoryStream* const s = objectOf<MemoryStream>(self);
        if (bytes < 0)
            return V3_INVALID_ARG;
        const size_t n = std::min<size_t>(static_cast<size_t>(bytes), s->data.size() - s->pos);
        if (n != 0)
            std::memcpy(buffer, s->data.data() + s->pos, n);
        s->pos += n;
        if (done != nullptr)
            *done = static_cast<int32_t>(n);
        return V3_OK;
    }
    // Overwrites in place from pos and grows the buffer when the write runs past its end; a write
    // at the end appends.
    static v3_result V3_API write(void* self, void* buffer, int32_t bytes, int32_t* done)
    {
        MemoryStream* const s = objectOf<MemoryStream>(self);
        if (bytes < 0)
            return V3_INVALID_ARG;
        const uint8_t* const b = static_cast<const uint8_t*>(buffer);
        if (s->pos + static_cast<size_t>(bytes) > s->data.size())
            s->data.resize(s->pos + static_cast<size_t>(bytes));
        std::memcpy(s->data.data() + s->pos, b, static_cast<size_t>(bytes));
        s->pos += static_cast<size_t>(bytes);
        if (done != nullptr)
            *done = bytes;
        return V3_OK;
    }
    // Any mode other than V3_SEEK_CUR or V3_SEEK_END counts from the start. The target must lie in
    // 0..size, so a seek past the end fails rather than extending the buffer.
    static v3_result V3_API seek(void* self, int64_t offset, int32_t mode, int64_t* result)
    {
        MemoryStream* const s = objectOf<MemoryStream>(self);
        int64_t base = 0;
        if (mode == V3_SEEK_CUR)
            base = static_cast<int64_t>(s->pos);
        else if (mode == V3_SEEK_END)
            base = static_cast<int64_t>(s->data.size());
        const int64_t target = base + offset;
        if (target < 0 || target > static_cast<int64_t>(s->data.size()))
            return V3_INVALID_ARG;
        s->pos = static_cast<size_t>(target);
        if (result != nullptr)
            *result = target;
        return V3_OK;
    }
    static v3_result V3_API tell(void* self, int64_t* pos)
    {
        *pos = static_cast<int64_t>(objectOf<MemoryStream>(self)->pos);
        return V3_OK;
    }
};

} // namespace

// Stops at the terminator or after max units. Units below 128 are cast to char and larger ones
// become '?'.
std::string vst3String(const int16_t* text, const size_t max)
{
    std::string s;
    for (size_t i = 0; i < max && text[i] != 0; ++i)
        s.push_back(text[i] < 128 ? static_cast<char>(text[i]) : '?');
    return s;
}

// ---------------------------------------------------------------------------------------------
// Host application: the context of the factory, the component and the controller

struct Vst3Module::HostApplication
{
    // Lives as long as the module, and the module's host context points at this member.
    v3_host_application_cpp* vtblPtr;
    v3_host_application_cpp vtbl;

    HostApplication()
    {
        vtblPtr = &vtbl;
        initHostOwned<v3_host_application_iid>(vtbl);
        vtbl.app.get_name = getName;
        vtbl.app.create_instance = createInstance;
    }

    static v3_result V3_API getName(void*, v3_str_128 name)
    {
        toUtf16("korvane-test-host", name, 128);
        return V3_OK;
    }
    // Only messages and attribute lists can be created, and only when the class id and the
    // interface id match. Each new object starts with one reference, which passes to the caller.
    static v3_result V3_API createInstance(void*, v3_tuid cid, v3_tuid iid, void** obj)
    {
        if (sameId(cid, v3_message_iid) && sameId(iid, v3_message_iid))
        {
            *obj = &(new Message)->vtblPtr;
            return V3_OK;
        }
        if (sameId(cid, v3_attribute_list_iid) && sameId(iid, v3_attribute_list_iid))
        {
            *obj = &(new AttributeList)->vtblPtr;
            return V3_OK;
        }
        *obj = nullptr;
        return V3_NO_INTERFACE;
    }
};

// ---------------------------------------------------------------------------------------------
// Module

Vst3Module::Vst3Module(const std::string& path)
    : fHostApp(new HostApplication)
{
    // A path ending in .vst3 is treated as a bundle: the platform binary inside Contents is used
    // when it exists, and otherwise the path itself is loaded. On Linux, "Gain.vst3" leads to
    // "Gain.vst3/Contents/x86_64-linux/Gain.so".
    fBinary = path;
    const size_t slash = path.find_last_of("/\\");
    std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    // Requiring more than 5 characters keeps a bare ".vst3" name from producing an empty stem.
    if (leaf.size() > 5 && leaf.compare(leaf.size() - 5, 5, ".vst3") == 0)
    {
        const std::string stem = leaf.substr(0, leaf.size() - 5);
#ifdef _WIN32
        const std::string inside = path + "/Contents/x86_64-win/" + stem + ".vst3";
#else
        const std::string inside = path + "/Contents/x86_64-linux/" + stem + ".so";
#endif
        // Opening the file only tests that it exists; it is closed again at once.
        if (FILE* const f = std::fopen(inside.c_str(), "rb"))
        {
            std::fclose(f);
            fBinary = inside;
        }
    }

    fLibrary.reset(new DynamicLibrary(fBinary));

#ifdef _WIN32
    using EntryFn = bool (*)();
    // On Windows, the entry and exit functions are optional. Elsewhere, both are required and the
    // entry receives the library handle.
    EntryFn entry = reinterpret_cast<EntryFn>(fLibrary->symbol("InitDll"));
    fExit = reinterpret_cast<bool (*)()>(fLibrary->symbol("ExitDll"));
    if (entry != nullptr && !entry())
        throw std::runtime_error(fBinary + ": InitDll failed");
#else
    using EntryFn = bool (*)(void*);
    EntryFn entry = reinterpret_cast<EntryFn>(fLibrary->symbol("ModuleEntry"));
    fExit = reinterpret_cast<bool (*)()>(fLibrary->symbol("ModuleExit"));
    if (entry == nullptr || fExit == nullptr)
        throw std::runtime_error(fBinary + " lacks ModuleEntry or ModuleExit");
    if (!entry(fLibrary->handle()))
        throw std::runtime_error(fBinary + ": ModuleEntry failed");
#endif

    using FactoryFn = v3_plugin_factory** (*)();
    FactoryFn getFactory = reinterpret_cast<FactoryFn>(fLibrary->symbol("GetPluginFactory"));
    fFactory = getFactory != nullptr ? getFactory() : nullptr;
    if (fFactory == nullptr)
    {
        // A throwing constructor never runs the destructor, so the module's exit function is
        // called here before throwing.
        if (fExit != nullptr)
            fExit();
        throw std::runtime_error(fBinary + " has no plug-in factory");
    }

    v3_plugin_factory* const f = v3_cpp_obj(fFactory);
    f->get_factory_info(fFactory, &fFactoryInfo);

    v3_plugin_factory_3** f3 = nullptr;
    // Only a factory that offers the third interface receives the host context. The reference the
    // query added is dropped at once.
    if (v3_cpp_obj_query_interface(fFactory, v3_plugin_factory_3_iid, &f3) == V3_OK && f3 != nullptr)
    {
        v3_cpp_obj(f3)->set_host_context(f3, hostContext());
        v3_cpp_obj_unref(f3);
    }

    v3_plugin_factory_2** f2 = nullptr;
    // f2 is cleared on failure, so later code can test it without trusting the query's output.
    if (v3_cpp_obj_query_interface(fFactory, v3_plugin_factory_2_iid, &f2) != V3_OK)
        f2 = nullptr;

    // A class whose info cannot be read is skipped, so indices into fClasses need not match
    // factory indices. Without the second factory interface, subCategories, vendor, version,
    // sdkVersion and classFlags keep their defaults.
    const int32_t count = f->num_classes(fFactory);
    for (int32_t i = 0; i < count; ++i)
    {
        Vst3ClassInfo c;
        if (f2 != nullptr)
        {
            v3_class_info_2 info;
            if (v3_cpp_obj(f2)->get_class_info_2(f2, i, &info) != V3_OK)
                continue;
            std::memcpy(c.classId, info.class_id, sizeof(v3_tuid));
            c.name = info.name;
            c.category = info.category;
            c.subCategories = info.sub_categories;
            c.vendor = info.vendor;
            c.version = info.version;
            c.sdkVersion = info.sdk_version;
            c.classFlags = info.class_flags;
        }
        else
        {
            v3_class_info info;
            if (f->get_class_info(fFactory, i, &info) != V3_OK)
                continue;
            std::memcpy(c.classId, info.class_id, sizeof(v3_tuid));
            c.name = info.name;
            c.category = info.category;
        }
        fClasses.push_back(c);
    }
    if (f2 != nullptr)
        v3_cpp_obj_unref(f2);
}

// Releases the factory before the exit function runs, so no factory call can follow exit. The
// library itself closes later, when the members are destroyed.
Vst3Module::~Vst3Module()
{
    v3_cpp_obj_unref(fFactory);
    if (fExit != nullptr)
        fExit();
}

v3_funknown** Vst3Module::hostContext() const noexcept
{
    // The address of the table pointer is the interface pointer the plug-in calls through.
    return reinterpret_cast<v3_funknown**>(&fHostApp->vtblPtr);
}

// ---------------------------------------------------------------------------------------------
// Component handler: what the controller tells the host

struct HandlerVtbl : v3_funknown
{
    v3_component_handler handler;
};

// Tallies the controller's callbacks into the owner's fRequests. Parameter ids and values are not
// kept, and restart flags from several calls are ORed together.
struct Vst3Instance::Handler
{
    HandlerVtbl* vtblPtr;
    HandlerVtbl vtbl;
    Vst3Instance* owner;

    explicit Handler(Vst3Instance* o)
        : owner(o)
    {
        vtblPtr = &vtbl;
        initHostOwned<v3_component_handler_iid>(vtbl);
        vtbl.handler.begin_edit = beginEdit;
        vtbl.handler.perform_edit = performEdit;
        vtbl.handler.end_edit = endEdit;
        vtbl.handler.restart_component = restartComponent;
    }

    static v3_result V3_API beginEdit(void* self, v3_param_id)
    {
        ++objectOf<Handler>(self)->owner->fRequests.beginEdit;
        return V3_OK;
    }
    static v3_result V3_API performEdit(void* self, v3_param_id, double)
    {
        ++objectOf<Handler>(self)->owner->fRequests.performEdit;
        return V3_OK;
    }
    static v3_result V3_API endEdit(void* self, v3_param_id)
    {
        ++objectOf<Handler>(self)->owner->fRequests.endEdit;
        return V3_OK;
    }
    static v3_result V3_API restartComponent(void* self, int32_t flags)
    {
        Requests& r = objectOf<Handler>(self)->owner->fRequests;
        r.restartFlags |= flags;
        ++r.restartCount;
        return V3_OK;
    }
};

// ---------------------------------------------------------------------------------------------
// Parameter changes of one block, in fixed storage

struct Vst3Instance::Changes
{
    // One parameter's points for a block, in fixed arrays of kMaxPoints, so filling a queue never
    // allocates.
    struct Queue
    {
        v3_param_value_queue_cpp* vtblPtr;
        v3_param_value_queue_cpp vtbl;
        v3_param_id id;
        int32_t count;
        int32_t offsets[kMaxPoints];
        double values[kMaxPoints];

        // Called once per queue from the Changes constructor. It fills the function table and
        // clears the id and the point count.
        void init()
        {
            vtblPtr = &vtbl;
            initHostOwned<v3_param_value_queue_iid>(vtbl);
            vtbl.queue.get_param_id = getParamId;
            vtbl.queue.get_point_count = getPointCount;
            vtbl.queue.get_point = getPoint;
            vtbl.queue.add_point = addPoint;
            id = 0;
            count = 0;
        }
        static v3_param_id V3_API getParamId(void* self) { return objectOf<Queue>(self)->id; }
        static int32_t V3_API getPointCount(void* self) { return objectOf<Queue>(self)->count; }
        static v3_result V3_API getPoint(void* self, int32_t idx, int32_t* offset, double* value)
        {
            const Queue* const q = objectOf<Queue>(self);
            if (idx < 0 || idx >= q->count)
                return V3_INVALID_ARG;
            *offset = q->offsets[idx];
            *value = q->values[idx];
            return V3_OK;
        }
        static v3_result V3_API addPoint(void* self, int32_t offset, double value, int32_t* idx)
        {
            Queue* const q = objectOf<Queue>(self);
            // a point at an offset already present replaces it, as the interface asks
            for (int32_t i = 0; i < q->count; ++i)
            {
                if (q->offsets[i] == offset)
                {
                    q->values[i] = value;
                    if (idx != nullptr)
                        *idx = i;
                    return V3_OK;
                }
            }
            // A full queue refuses new offsets with V3_NOMEM, while replacing the value at an
            // existing offset still succeeds.
            if (q->count == kMaxPoints)
                return V3_NOMEM;
            // Points are kept in the order they arrive and are not sorted by offset.
            q->offsets[q->count] = offset;
            q->values[q->count] = value;
            if (idx != nullptr)
                *idx = q->count;
            ++q->count;
            return V3_OK;
        }
    };

    v3_param_changes_cpp* vtblPtr;
    v3_param_changes_cpp vtbl;
    // The number of queues in use this block; process sets it back to 0, so each block starts
    // empty without clearing the arrays.
    int32_t count = 0;
    Queue queues[kMaxQueues];

    Changes()
    {
        vtblPtr = &vtbl;
        initHostOwned<v3_param_changes_iid>(vtbl);
        vtbl.changes.get_param_count = getParamCount;
        vtbl.changes.get_param_data = getParamData;
        vtbl.changes.add_param_data = addParamData;
        for (Queue& q : queues)
            q.init();
    }
    v3_param_changes** interface() { return reinterpret_cast<v3_param_changes**>(&vtblPtr); }

    // Searches the queues in use one by one. With add set, an unknown id takes the next free queue
    // with its points cleared. Returns null when the id is absent and add is false, or when all
    // kMaxQueues queues are in use.
    Queue* find(v3_param_id id, bool add)
    {
        for (int32_t i = 0; i < count; ++i)
        {
            if (queues[i].id == id)
                return &queues[i];
        }
        if (!add || count == kMaxQueues)
            return nullptr;
        Queue& q = queues[count++];
        q.id = id;
        q.count = 0;
        return &q;
    }

    static int32_t V3_API getParamCount(void* self) { return objectOf<Changes>(self)->count; }
    static v3_param_value_queue** V3_API getParamData(void* self, int32_t idx)
    {
        Changes* const c = objectOf<Changes>(self);
        if (idx < 0 || idx >= c->count)
            return nullptr;
        return reinterpret_cast<v3_param_value_queue**>(&c->queues[idx].vtblPtr);
    }
    // An id that is already present returns its existing queue, so adding the same id twice yields
    // one queue. index is the queue's position in queues.
    static v3_param_value_queue** V3_API addParamData(void* self, v3_param_id* id, int32_t* index)
    {
        Changes* const c = objectOf<Changes>(self);
        Queue* const q = c->find(*id, true);
        if (q == nullptr)
            return nullptr;
        if (index != nullptr)
            *index = static_cast<int32_t>(q - c->queues);
        return reinterpret_cast<v3_param_value_queue**>(&q->vtblPtr);
    }
};

// ---------------------------------------------------------------------------------------------
// Instance

Vst3Instance::Vst3Instance(Vst3Module& module)
    : fModule(module),
      fHandler(new Handler(this)),
      fInChanges(new Changes),
      fOutChangesList(new Changes)
{
    // Only the first class whose category is exactly "Audio Module Class" is used; all others are
    // ignored.
    const Vst3ClassInfo* audioClass = nullptr;
    for (const Vst3ClassInfo& c : module.classes())
    {
        if (c.category == "Audio Module Class")
        {
            audioClass = &c;
            break;
        }
    }
    if (audioClass == nullptr)
        throw std::runtime_error(module.binaryPath() + " has no audio module class");

    v3_plugin_factory** const factory = module.factory();
    v3_plugin_factory* const f = v3_cpp_obj(factory);
    v3_tuid iid;
    // The id is copied into a local array because create_instance takes a non-const id.
    std::memcpy(iid, v3_component_iid, sizeof(iid));
    if (f->create_instance(factory, audioClass->classId, iid, reinterpret_cast<void**>(&fComponent)) != V3_OK ||
        fComponent == nullptr)
    {
        throw std::runtime_error(module.binaryPath() + ": cannot create the component");
    }

    try
    {
        // On a failed initialize the component is released and nulled here, so teardown returns
        // early and never terminates an uninitialised component.
        if (v3_cpp_obj_initialize(fComponent, module.hostContext()) != V3_OK)
        {
            v3_cpp_obj_unref(fComponent);
            fComponent = nullptr;
            throw std::runtime_error("component initialize failed");
        }
        if (v3_cpp_obj_query_interface(fComponent, v3_audio_processor_iid, &fProcessor) != V3_OK)
            throw std::runtime_error("component has no audio processor");

        // The controller: its own class when the component names one, else the component itself.
        v3_tuid ctrlId;
        if (v3_cpp_obj(fComponent)->get_controller_class_id(fComponent, ctrlId) == V3_OK)
        {
            std::memcpy(iid, v3_edit_controller_iid, sizeof(iid));
            if (f->create_instance(factory, ctrlId, iid, reinterpret_cast<void**>(&fController)) == V3_OK &&
                fController != nullptr)
            {
                // The flag is set before initialize, so a controller whose initialize fails is
                // still terminated by teardown.
                fSeparateController = true;
                if (v3_cpp_obj_initialize(fController, module.hostContext()) != V3_OK)
                    throw std::runtime_error("controller initialize failed");
            }
        }
        // A single-object plug-in serves both roles; fController is then another interface of the
        // component.
        if (!fSeparateController &&
            v3_cpp_obj_query_interface(fComponent, v3_edit_controller_iid, &fController) != V3_OK)
        {
            fController = nullptr;
            throw std::runtime_error("no edit controller");
        }

        v3_cpp_obj(fController)->set_component_handler(fController,
                                                        reinterpret_cast<v3_component_handler**>(&fHandler->vtblPtr));

        // The two halves are connected in both directions, and only when each exposes a connection
        // point.
        if (fSeparateController)
        {
            if (v3_cpp_obj_query_interface(fComponent, v3_connection_point_iid, &fCompPoint) != V3_OK)
                fCompPoint = nullptr;
            if (v3_cpp_obj_query_interface(fController, v3_connection_point_iid, &fCtrlPoint) != V3_OK)
                fCtrlPoint = nullptr;
            if (fCompPoint != nullptr && fCtrlPoint != nullptr)
            {
                v3_cpp_obj(fCompPoint)->connect(fCompPoint, fCtrlPoint);
                v3_cpp_obj(fCtrlPoint)->connect(fCtrlPoint, fCompPoint);
            }
        }

        // As a DAW does after creation: the controller learns the component's state.
        MemoryStream stream;
        // get_state leaves pos at the end of what it wrote, so the stream is rewound before the
        // controller reads the same bytes.
        if (v3_cpp_obj(fComponent)->get_state(fComponent, stream.interface()) == V3_OK)
        {
            stream.pos = 0;
            v3_cpp_obj(fController)->set_component_state(fController, stream.interface());
        }

        v3_component* const comp = v3_cpp_obj(fComponent);
        // Every audio bus in both directions is activated; buses that are not audio keep the
        // plug-in's defaults.
        for (const int32_t dir : { static_cast<int32_t>(V3_INPUT), static_cast<int32_t>(V3_OUTPUT) })
        {
            for (int32_t i = 0; i < comp->get_bus_count(fComponent, V3_AUDIO, dir); ++i)
                comp->activate_bus(fComponent, V3_AUDIO, dir, i, true);
        }
    }
    catch (...)
    {
        // Releases whatever was acquired before the failure, then rethrows the original exception.
        teardown();
        throw;
    }
}

Vst3Instance::~Vst3Instance()
{
    teardown();
}

// Undoes the constructor in reverse: stop processing, deactivate, disconnect, detach the handler,
// terminate and release the controller, release the processor, then terminate and release the
// component. Only a separate controller is terminated, since a shared one is the component itself.
// A null fComponent marks teardown as done, so a second call does nothing.
void Vst3Instance::teardown() noexcept
{
    if (fComponent == nullptr)
        return;
    if (fProcessor != nullptr && fProcessing)
        v3_cpp_obj(fProcessor)->set_processing(fProcessor, false);
    if (fActive)
        v3_cpp_obj(fComponent)->set_active(fComponent, false);
    fProcessing = fActive = false;

    if (fCompPoint != nullptr && fCtrlPoint != nullptr)
    {
        v3_cpp_obj(fCompPoint)->disconnect(fCompPoint, fCtrlPoint);
        v3_cpp_obj(fCtrlPoint)->disconnect(fCtrlPoint, fCompPoint);
    }
    if (fCompPoint != nullptr)
        v3_cpp_obj_unref(fCompPoint);
    if (fCtrlPoint != nullptr)
        v3_cpp_obj_unref(fCtrlPoint);
    fCompPoint = fCtrlPoint = nullptr;

    if (fController != nullptr)
    {
        v3_cpp_obj(fController)->set_component_handler(fController, nullptr);
        if (fSeparateController)
            v3_cpp_obj_terminate(fController);
        v3_cpp_obj_unref(fController);
        fController = nullptr;
    }
    if (fProcessor != nullptr)
    {
        v3_cpp_obj_unref(fProcessor);
        fProcessor = nullptr;
    }
    v3_cpp_obj_terminate(fComponent);
    v3_cpp_obj_unref(fComponent);
    fComponent = nullptr;
}

int32_t Vst3Instance::audioBusCount(const int32_t direction) const
{
    return v3_cpp_obj(fComponent)->get_bus_count(fComponent, V3_AUDIO, direction);
}

v3_bus_info Vst3Instance::audioBusInfo(const int32_t direction, const int32_t index) const
{
    v3_bus_info info;
    // Zeroing first leaves any field the plug-in does not fill at 0. An index the plug-in refuses
    // throws.
    std::memset(&info, 0, sizeof(info));
    if (v3_cpp_obj(fComponent)->get_bus_info(fComponent, V3_AUDIO, direction, index, &info) != V3_OK)
        throw std::runtime_error("no audio bus " + std::to_string(index));
    return info;
}

// Lists parameters in the controller's index order and throws at the first index whose info cannot
// be read.
std::vector<Vst3ParamInfo> Vst3Instance::parameters() const
{
    std::vector<Vst3ParamInfo> list;
    v3_edit_controller* const c = v3_cpp_obj(fController);
    const int32_t count = c->get_parameter_count(fController);
    for (int32_t i = 0; i < count; ++i)
    {
        v3_param_info info;
        std::memset(&info, 0, sizeof(info));
        if (c->get_parameter_info(fController, i, &info) != V3_OK)
            throw std::runtime_error("no parameter info at " + std::to_string(i));
        list.push_back({ info.param_id, vst3String(info.title, 128), vst3String(info.short_title, 128),
                         vst3String(info.units, 128), info.step_count, info.default_normalised_value, info.flags });
    }
    return list;
}

std::vector<Vst3ParamInfo> Vst3Instance::visibleParameters() const
{
    // Hidden parameters are dropped, and the others keep their relative order.
    std::vector<Vst3ParamInfo> list = parameters();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const Vst3ParamInfo& p) { return (p.flags & V3_PARAM_IS_HIDDEN) != 0; }),
               list.end());
    return list;
}

double Vst3Instance::normalisedToPlain(const v3_param_id id, const double normalised) const
{
    return v3_cpp_obj(fController)->normalised_parameter_to_plain(fController, id, normalised);
}

double Vst3Instance::plainToNormalised(const v3_param_id id, const double plain) const
{
    return v3_cpp_obj(fController)->plain_parameter_to_normalised(fController, id, plain);
}

double Vst3Instance::controllerValue(const v3_param_id id) const
{
    return v3_cpp_obj(fController)->get_parameter_normalised(fController, id);
}

v3_result Vst3Instance::setControllerValue(const v3_param_id id, const double normalised)
{
    return v3_cpp_obj(fController)->set_parameter_normalised(fController, id, normalised);
}

// Returns an empty string when the controller has no text for the value.
std::string Vst3Instance::valueText(const v3_param_id id, const double normalised) const
{
    v3_str_128 text = {};
    if (v3_cpp_obj(fController)->get_parameter_string_for_value(fController, id, normalised, text) != V3_OK)
        return std::string();
    return vst3String(text, 128);
}

// Requests exactly one input bus and one output bus. The arrangement is remembered only when the
// plug-in accepts it, and setup applies it again.
v3_result Vst3Instance::setBusArrangements(v3_speaker_arrangement input, v3_speaker_arrangement output)
{
    const v3_result res = v3_cpp_obj(fProcessor)->set_bus_arrangements(fProcessor, &input, 1, &output, 1);
    if (res == V3_OK)
    {
        fInArrangement = input;
        fOutArrangement = output;
    }
    return res;
}

v3_speaker_arrangement Vst3Instance::busArrangement(const int32_t direction, const int32_t index) const
{
    // A refused query returns 0, the same value an empty arrangement would give.
    v3_speaker_arrangement arr = 0;
    if (v3_cpp_obj(fProcessor)->get_bus_arrangement(fProcessor, direction, index, &arr) != V3_OK)
        return 0;
    return arr;
}

// The total channel pointers, channels times buses, must fit kMaxChannels on each side; 2 inputs
// on 3 buses need 6 slots. A refused call leaves the previous setting in place.
bool Vst3Instance::setChannels(const int32_t inputs, const int32_t outputs, const int32_t buses)
{
    if (inputs < 0 || outputs < 0 || buses <= 0 || inputs * buses > kMaxChannels || outputs * buses > kMaxChannels)
        return false;
    fInChannels = inputs;
    fOutChannels = outputs;
    fBuses = buses;
    return true;
}

// Applies the remembered arrangements again, then calls setup_processing with realtime mode and
// 32-bit samples. The rate and maximum block are stored only when the plug-in accepts them, and
// process checks each block against that maximum.
v3_result Vst3Instance::setup(const double sampleRate, const int32_t maxBlock)
{
    v3_audio_processor* const p = v3_cpp_obj(fProcessor);
    const v3_result arr = p->set_bus_arrangements(fProcessor, &fInArrangement, 1, &fOutArrangement, 1);
    if (arr != V3_OK)
        return arr;

    v3_process_setup setup = { V3_REALTIME, V3_SAMPLE_32, maxBlock, sampleRate };
    const v3_result res = p->setup_processing(fProcessor, &setup);
    if (res == V3_OK)
    {
        fSampleRate = sampleRate;
        fMaxBlock = maxBlock;
    }
    return res;
}

v3_result Vst3Instance::setActive(const bool active)
{
    // Processing is stopped before deactivation, so the plug-in never sees an inactive component
    // that is still processing.
    if (!active && fProcessing)
        setProcessing(false);
    const v3_result res = v3_cpp_obj(fComponent)->set_active(fComponent, active);
    if (res == V3_OK)
        fActive = active;
    return res;
}

v3_result Vst3Instance::setProcessing(const bool processing)
{
    const v3_result res = v3_cpp_obj(fProcessor)->set_processing(fProcessor, processing);
    if (res == V3_OK)
        fProcessing = processing;
    return res;
}

uint32_t Vst3Instance::latency() const
{
    return v3_cpp_obj(fProcessor)->get_latency_samples(fProcessor);
}

// Each point goes to its id's queue, and a later point at the same offset replaces the earlier
// one. Points beyond kMaxQueues ids or kMaxPoints offsets are dropped silently. Channel pointers
// are laid out bus after bus: with 2 channels per bus and 2 buses, inputs[0..1] feed bus 0 and
// inputs[2..3] feed bus 1.
v3_result Vst3Instance::process(const float* const* inputs, float* const* outputs, const int32_t frames,
                                const Vst3ParamPoint* points, const int32_t pointCount)
{
    if (frames < 0 || frames > fMaxBlock)
        return V3_INVALID_ARG;

    Changes& in = *fInChanges;
    in.count = 0;
    for (int32_t i = 0; i < pointCount; ++i)
    {
        Changes::Queue* const q = in.find(points[i].id, true);
        if (q != nullptr)
            Changes::Queue::addPoint(&q->vtblPtr, points[i].offset, points[i].normalised, nullptr);
    }
    Changes& out = *fOutChangesList;
    out.count = 0;

    for (int32_t c = 0; c < fInChannels * fBuses; ++c)
        fInPtrs[c] = const_cast<float*>(inputs[c]);
    for (int32_t c = 0; c < fOutChannels * fBuses; ++c)
        fOutPtrs[c] = outputs[c];
    for (int32_t b = 0; b < fBuses; ++b)
    {
        // Each bus points into the shared pointer arrays at its own offset, with a silence mask of
        // 0.
        fInBuses[b] = { fInChannels, 0, { fInPtrs + b * fInChannels } };
        fOutBuses[b] = { fOutChannels, 0, { fOutPtrs + b * fOutChannels } };
    }

    // Only the continuous-time and project-time fields are marked valid, and both carry the same
    // running sample count.
    fContext.state = V3_PROCESS_CTX_CONT_TIME_VALID | V3_PROCESS_CTX_PROJECT_TIME_VALID;
    fContext.sample_rate = fSampleRate;
    fContext.project_time_in_samples = fTime;
    fContext.continuous_time_in_samples = fTime;

    v3_process_data data;
    std::memset(&data, 0, sizeof(data));
    data.process_mode = V3_REALTIME;
    data.symbolic_sample_size = V3_SAMPLE_32;
    data.nframes = frames;
    data.num_input_buses = fBuses;
    data.num_output_buses = fBuses;
    data.inputs = fInBuses;
    data.outputs = fOutBuses;
    data.input_params = in.interface();
    // The plug-in gets an output-changes list only when fOutputChangesOffered is set.
    data.output_params = fOutputChangesOffered ? out.interface() : nullptr;
    data.ctx = &fContext;

    // The observer brackets only the plug-in's process call, on this thread.
    if (fObserver != nullptr)
        fObserver->beforeProcess();
    const v3_result res = v3_cpp_obj(fProcessor)->process(fProcessor, &data);
    if (fObserver != nullptr)
        fObserver->afterProcess();

    // Time advances by frames even when process reports an error, so the next block's position
    // stays continuous.
    fTime += frames;
    fOutCount = 0;
    // Flattens the output queues into fOutChanges, up to kMaxOutChanges points; any further points
    // are not recorded.
    for (int32_t i = 0; i < out.count; ++i)
    {
        const Changes::Queue& q = out.queues[i];
        for (int32_t j = 0; j < q.count && fOutCount < kMaxOutChanges; ++j)
            fOutChanges[fOutCount++] = { q.offsets[j], q.id, q.values[j] };
    }
    // the newest value of each output change goes to the controller at the next idle
    for (int32_t i = 0; i < fOutCount; ++i)
    {
        // Keeps one pending entry per id, holding the last reported point. If a block reports id 5
        // at offsets 0 and 100, the slot ends with the value at offset 100. New ids are dropped
        // once the pending list is full.
        int32_t slot = 0;
        while (slot < fPendingCount && fPending[slot].id != fOutChanges[i].id)
            ++slot;
        if (slot == fPendingCount)
        {
            if (fPendingCount == kMaxOutChanges)
                continue;
            ++fPendingCount;
        }
        fPending[slot] = fOutChanges[i];
    }
    return res;
}

void Vst3Instance::idle()
{
    // Forwards each pending value to the controller, then empties the list; a call with nothing
    // pending does nothing.
    for (int32_t i = 0; i < fPendingCount; ++i)
        setControllerValue(fPending[i].id, fPending[i].normalised);
    fPendingCount = 0;
}

Vst3Instance::State Vst3Instance::getState() const
{
    State state;
    MemoryStream comp;
    // The component's state is required, so a failure throws.
    if (v3_cpp_obj(fComponent)->get_state(fComponent, comp.interface()) != V3_OK)
        throw std::runtime_error("component get_state failed");
    state.component = comp.data;
    // a controller without state of its own answers "not implemented": nothing to keep then
    MemoryStream ctrl;
    if (v3_cpp_obj(fController)->get_state(fController, ctrl.interface()) == V3_OK)
        state.controller = ctrl.data;
    return state;
}

v3_result Vst3Instance::setState(const State& state)
{
    // Restores the component first, then hands the same bytes, rewound, to the controller as
    // happens after creation, and finally the controller's own state when there is any. The first
    // failing step returns its result, and the later steps do not run.
    MemoryStream comp;
    comp.data = state.component;
    v3_result res = v3_cpp_obj(fComponent)->set_state(fComponent, comp.interface());
    if (res != V3_OK)
        return res;
    comp.pos = 0;
    res = v3_cpp_obj(fController)->set_component_state(fController, comp.interface());
    if (res != V3_OK)
        return res;
    if (state.controller.empty())
        return V3_OK;
    MemoryStream ctrl;
    ctrl.data = state.controller;
    return v3_cpp_obj(fController)->set_state(fController, ctrl.interface());
}
