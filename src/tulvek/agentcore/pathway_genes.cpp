// A named pathway becomes the gene list of the dataset's own pathway database: the
// model only chooses a name from the database's names; the genes always come from
// the database.
#include <string>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

py::object gene_selection_from_pathway_db(const cm::Args& a) {
    py::object self = a["self"];
    py::object user_query = a["user_query"];
    py::object phrase = a["pathway_phrase"];
    py::object total_usage = a["total_usage"];

    py::object genes = py::list();
    const double start = clock_seconds();
    cm::print_inline(std::string(cm::kStep) + "Searching for gene set .. ");
    py::object database = self.attr("adata").attr("uns")["Pathways_DB"];
    py::list candidates(database.attr("keys")());

    py::object system_message = module_attr("PATHWAY_RESOLVER_PROMPT_MIN").attr("format")(
        py::arg("user_phrase") = phrase, py::arg("candidate_pathways_json") = cm::json_dumps(candidates));
    py::object answer = self.attr("_json_enforced_call")(
        user_query, py::arg("schema") = module_attr("PATHWAY_RESOLVER_SCHEMA_MIN"),
        py::arg("system_message") = system_message,
        py::arg("data_context") = self.attr("data_context"),
        py::arg("max_retries") = self.attr("max_retries"));
    py::object content = answer.attr("content");
    py::object usage = answer.attr("usage");
    py::object selected = content["selected_pathway"];

    cm::print(done_text(clock_seconds() - start, usage) + py::str(". \n") + py::str(cm::kTool) +
              py::str("Selected PW: ") + py::str(selected));

    if (!cm::truthy(content["needs_clarification"])) {
        if (contains(candidates, selected)) {
            // Stored symbols may end in line breaks; nothing else about them is changed.
            py::module_ builtins = py::module_::import("builtins");
            py::object strip = py::module_::import("operator").attr("methodcaller")("rstrip", "\n");
            genes = builtins.attr("sorted")(builtins.attr("map")(strip, database[selected]));
        } else {
            cm::print(py::str(cm::kWarning) + py::str("Pathway, ") + py::str(selected) +
                      py::str(", not in the pathways list."));
        }
    }
    return py::make_tuple(genes, selected, total_usage + usage_total(usage));
}

}  // namespace

void pathway_methods(MethodList& out) {
    using cm::arg;
    using cm::Check;
    out.push_back(
        {"gene_selection_from_pathway_db",
         {arg("self"), arg("user_query", Check::Str, "str"), arg("pathway_phrase", Check::Str, "str"),
          arg("total_usage", py::int_(0), Check::Int, "int")},
         gene_selection_from_pathway_db,
         "Resolve a pathway phrase to the genes of ``adata.uns[\"Pathways_DB\"]``.\n\n"
         "The model picks one name from the database's names for ``pathway_phrase``; the\n"
         "genes are that entry's, trailing line breaks removed, sorted.\n\n"
         "Returns\n-------\ntuple\n    ``(selected_genes, selected_pathway, total_usage)``: the "
         "genes (empty when the\n    model asks for clarification or names no entry), the "
         "name it chose, and\n    ``total_usage`` plus this call's tokens.\n\n"
         "Raises\n------\nKeyError\n    When the data matrix has no pathway database."});
}

}  // namespace tulvek::agentcore
