// Short notices over the mirror view. The caller escapes every text it puts
// into the markup; the only markup of a toast is its "Show" link.

export const TOAST_MS = 4000;
let hideTimer = 0;

export function showToast(markup, onShow = null) {
  const toast = document.getElementById("toast");
  clearTimeout(hideTimer);
  toast.innerHTML = onShow ? `${markup} <a href="#" class="toast-link">Show</a>` : markup;
  if (onShow) {
    toast.querySelector(".toast-link").addEventListener("click", (event) => {
      event.preventDefault();
      onShow();
    });
  }
  toast.hidden = false;
  hideTimer = setTimeout(() => (toast.hidden = true), TOAST_MS);
}

export function hideToast() {
  clearTimeout(hideTimer);
  document.getElementById("toast").hidden = true;
}
