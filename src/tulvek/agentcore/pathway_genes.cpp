// A named pathway becomes the gene list of the dataset's own pathway database: the
// model only chooses a name from the database's names; the genes always come from
// the database. A model that asks for clarification gets its question shown, and the
// pathway's genes that the data matrix lacks are named.
#include <cstddef>
#include <string>

#include "agentcore.hpp"
#include "common.hpp"

namespace tulvek::agentcore {

namespace cm = tulvek::common;

namespace {

py::str clarification_line(py::handle question, py::handle phrase) {
    const std::string unclear = "the pathway phrase '" + cm::shown_text(phrase) + "' is unclear; no pathway genes are used";
    const bool asked = PyUnicode_Check(question.ptr()) && cm::truthy(py::str(question).attr("strip")());
    if (!asked) return py::str(std::string(cm::kWarning) + "T" + unclear.substr(1) + ".");
    // One printed line, whatever line breaks the model put into its question.
    py::object one_line = py::str(" ").attr("join")(py::str(question).attr("split")());
    return py::str(std::string(cm::kWarning) + cm::shown_text(one_line) + " (" + unclear + ")");
}

// The pathway's genes go on as stored; the ones the data matrix lacks are named once,
// so the user knows before any tool reports them one by one.
void warn_genes_not_in_data(py::handle genes, py::handle var_names, py::handle pathway) {
    py::list distinct = py::module_::import("builtins").attr("list")(
        py::module_::import("builtins").attr("dict").attr("fromkeys")(genes));
    std::string absent;
    std::size_t n_absent = 0;
    for (py::handle gene : distinct) {
        if (var_names.contains(gene)) continue;
        absent += (absent.empty() ? "" : ", ") + cm::shown_text(gene);
        ++n_absent;
    }
    if (n_absent == 0) return;
    cm::print(std::string(cm::kWarning) + std::to_string(n_absent) + " of the " + std::to_string(py::len(distinct)) +
              " genes of " + cm::shown_text(pathway) + " are not in the data: " + absent);
}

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

    if (cm::truthy(content["needs_clarification"])) {
        // The model's question is the user's to answer; the request goes on without the genes.
        cm::print(clarification_line(content.attr("get")("clarifying_question"), phrase));
    } else if (contains(candidates, selected)) {
        // Stored symbols may end in line breaks; nothing else about them is changed.
        py::module_ builtins = py::module_::import("builtins");
        py::object strip = py::module_::import("operator").attr("methodcaller")("rstrip", "\n");
        genes = builtins.attr("sorted")(builtins.attr("map")(strip, database[selected]));
        warn_genes_not_in_data(genes, self.attr("adata").attr("var_names"), selected);
    } else {
        cm::print(py::str(cm::kWarning) + py::str("Pathway, ") + py::str(selected) +
                  py::str(", not in the pathways list."));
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
         "genes are that entry's, trailing line breaks removed, sorted; those not among the\n"
         "data matrix's genes are named in one warning line. When the model asks for\n"
         "clarification, its question is printed as a warning and no genes are returned.\n\n"
         "Returns\n-------\ntuple\n    ``(selected_genes, selected_pathway, total_usage)``: the "
         "genes (empty when the\n    model asks for clarification or names no entry), the "
         "name it chose, and\n    ``total_usage`` plus this call's tokens.\n\n"
         "Raises\n------\nKeyError\n    When the data matrix has no pathway database."});
}

}  // namespace tulvek::agentcore
