import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import "./client.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
