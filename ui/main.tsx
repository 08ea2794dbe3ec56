import { render } from "solid-js/web";
import { Root } from "./core/Root";
import { pages } from "./pages";

const mount = document.getElementById("root");
if (!mount) throw new Error("the start document has no #root element");
render(() => <Root pages={pages} />, mount);
