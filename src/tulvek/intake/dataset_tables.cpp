// The dataset name -> shared-file identifier tables. Names, their order (the hints
// print them in table order) and which names share a file are fixed; the identifier
// values are settings kept in resources/dataset_tables.json.
#include "common.hpp"
#include "intake.hpp"

namespace tulvek::intake {

namespace cm = tulvek::common;

void init_dataset_tables(py::module_& m) {
    py::dict tables = cm::resource_json("intake/resources/dataset_tables.json");
    for (const char* name :
         {"sample_data_fid_dict", "processed_sample_data_fid_dict", "sample_data_fid_dict_gz"}) {
        m.attr(name) = tables[name];
    }
}

}  // namespace tulvek::intake
