#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

enum class FieldType { String, Decimal, Float, Int32, Int64, Boolean, Date, Bytes };

const char* sqlTypeName(FieldType type);

struct FieldDef {
    std::string name;
    FieldType type;
    std::string column; // "Z" + upper-cased name
};

enum class LinkKind { ToOne, ToMany, ManyToMany };

struct EntityDef;

struct LinkDef {
    std::string name;
    LinkKind kind;
    int target = 0; // entity number
    std::string inverse; // empty when the link has none
    // ToOne: the column in this entity's table holding the target's z_pk.
    std::string column;
    // ManyToMany: the join table and its two columns.
    std::string joinTable;
    std::string joinSelfColumn;  // holds this entity's z_pk
    std::string joinOtherColumn; // holds the target's z_pk
};

struct EntityDef {
    int number = 0; // 1-based, alphabetical
    std::string name;
    std::string table;
    std::vector<FieldDef> fields;
    std::vector<LinkDef> links;

    const FieldDef* field(std::string_view n) const;
    int fieldIndex(std::string_view n) const;
    const LinkDef* link(std::string_view n) const;
    int linkIndex(std::string_view n) const;
    bool hasField(std::string_view n) const { return field(n) != nullptr; }
};

struct JoinTableDef {
    std::string table;
    std::string firstColumn; // the lower-numbered entity's key
    std::string secondColumn;
};

// The fixed data model: fifteen entities, numbered alphabetically, with their fields and links.
class Schema {
public:
    static const Schema& instance();

    const std::vector<EntityDef>& entities() const { return entities_; }
    const EntityDef* entity(std::string_view name) const;
    const EntityDef& entity(int number) const { return entities_.at(static_cast<size_t>(number - 1)); }
    const std::vector<JoinTableDef>& joinTables() const { return joinTables_; }

    // CREATE statements for a new store, in a stable order.
    std::vector<std::string> createStatements() const;

private:
    Schema();
    std::vector<EntityDef> entities_;
    std::vector<JoinTableDef> joinTables_;
};

} // namespace zorv
